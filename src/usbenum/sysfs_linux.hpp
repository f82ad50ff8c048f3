// Backend Linux: os aparelhos que o kernel mostra em /sys/bus/usb/devices.
#pragma once

#include <filesystem>

#include "usbenum/usbenum.hpp"

namespace tavrel::usbenum {

Resultado<std::vector<Dispositivo>> listarSysfs(const std::filesystem::path &raiz);
ResultadoVirtual verificarVirtualSysfs(const std::filesystem::path &raiz, const std::string &vid,
                                       const std::string &pid);

} // namespace tavrel::usbenum

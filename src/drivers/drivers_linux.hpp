// Peças do Linux expostas para os testes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.hpp"
#include "drivers/drivers.hpp"

namespace tavrel::drivers {

// A regra do udev que dá ao usuário da sessão ativa (o logind põe a ACL) os aparelhos USB que
// se podem compartilhar; hubs ficam de fora. O número 70 vem antes do 73-seat-late.rules, que
// é quem aplica a marca uaccess.
inline constexpr std::string_view RegraUdev =
    "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{bDeviceClass}!=\"09\", "
    "TAG+=\"uaccess\"";
inline constexpr std::string_view ArquivoRegraUdev = "etc/udev/rules.d/70-tavrel.rules";

// Verificar e Instalar sobre uma raiz: /dev/bus/usb, /sys/bus/usb/devices, /sys/module e
// /etc/udev/rules.d são lidos (e a regra gravada) debaixo dela. Os programas (pkexec, udevadm,
// usbip, a ferramenta de pacotes) vêm do PATH.
Estado verificarLinux(std::string_view papel, const std::filesystem::path &raiz);
ResultadoInstalar instalarLinux(std::string_view papel, const std::filesystem::path &raiz);

// Roda o comando (o primeiro item é o programa; quem pede a permissão é o pkexec no começo
// dele) e espera até o limite. O código 126 do pkexec é o usuário recusando a permissão.
Resultado<std::uint32_t> executarComoAdmin(const std::vector<std::string> &comando,
                                           std::chrono::milliseconds limite);

} // namespace tavrel::drivers

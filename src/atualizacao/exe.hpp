// Caminho do programa em execução (uma implementação por plataforma).
#pragma once

#include <filesystem>

#include "comum/erro.hpp"

namespace tavrel::atualizacao {

// O arquivo do programa em execução, com os links simbólicos resolvidos.
Resultado<std::filesystem::path> ExeAtual();

} // namespace tavrel::atualizacao

// Peças do Linux expostas para os testes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "comum/erro.hpp"

namespace tavrel::drivers {

// Roda o comando (o primeiro item é o programa; quem pede a permissão é o pkexec no começo
// dele) e espera até o limite. O código 126 do pkexec é o usuário recusando a permissão.
Resultado<std::uint32_t> executarComoAdmin(const std::vector<std::string> &comando,
                                           std::chrono::milliseconds limite);

} // namespace tavrel::drivers

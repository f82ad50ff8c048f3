// Subcomandos de administração (sem rede): certificado, contas, saldo, listagens.
#pragma once

#include <string>
#include <vector>

#include "servidor/opcoes.hpp"

namespace tavrel::servidor {

// Roda o subcomando args[0]; devolve o código de saída do processo.
int administrar(const std::vector<std::string> &args, const Opcoes &op);

} // namespace tavrel::servidor

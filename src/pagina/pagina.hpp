// A página embutida no programa (os três arquivos de frontend/, gerados na compilação).
#pragma once

#include <vector>

#include "janela/janela.hpp"

namespace tavrel::pagina {

std::vector<janela::ArquivoPagina> Arquivos();

} // namespace tavrel::pagina

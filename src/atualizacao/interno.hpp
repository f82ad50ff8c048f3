// Peças internas da atualização, partilhadas entre os seus arquivos.
#pragma once

#include <string_view>

#include "atualizacao/atualizacao.hpp"

namespace tavrel::atualizacao {

// Tira os brancos das duas pontas.
inline std::string_view aparar(std::string_view s) {
  constexpr std::string_view brancos = " \t\r\n\v\f";
  auto inicio = s.find_first_not_of(brancos);
  if (inicio == std::string_view::npos)
    return {};
  return s.substr(inicio, s.find_last_not_of(brancos) - inicio + 1);
}

// Entrada de manifesto aceitável: tamanho de 1 byte a 200 MiB e nome simples, sem pastas.
bool arquivoValido(const atualizacao::Arquivo &a);

} // namespace tavrel::atualizacao

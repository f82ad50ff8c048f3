// Peças internas da atualização, partilhadas entre os seus arquivos.
#pragma once

#include <string_view>

#include "atualizacao/atualizacao.hpp"
#include "comum/texto.hpp"

namespace tavrel::atualizacao {

// Brancos tirados das pontas da versão e da chave.
inline constexpr std::string_view Brancos = " \t\r\n\v\f";

// Entrada de manifesto aceitável: tamanho de 1 byte a 200 MiB e nome simples, sem pastas.
bool arquivoValido(const atualizacao::Arquivo &a);

} // namespace tavrel::atualizacao

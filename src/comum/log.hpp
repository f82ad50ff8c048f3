// Log do processo: cada linha começa com a data e hora locais "AAAA/MM/DD HH:MM:SS ".
#pragma once

#include <cstdio>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tavrel {

// Escreve uma linha inteira (uma única escrita), com o prefixo de data e hora.
void registrar(std::string_view texto);

template <class... A> void logf(fmt::format_string<A...> formato, A &&...args) {
  registrar(fmt::format(formato, std::forward<A>(args)...));
}

// Troca o destino do log; nullptr volta para a saída de erro padrão. O arquivo não passa
// a ser do log: quem o abriu o fecha depois de trocar o destino.
void definirSaidaLog(std::FILE *destino);

// O prefixo de data e hora locais de agora (exposto para testes e para o log de execução).
std::string prefixoLog();

} // namespace tavrel

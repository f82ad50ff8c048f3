// Alvo de fuzzing (libFuzzer) do protocolo do fluxo retomável: dois protocolos ligados por um
// enlace simulado que a entrada dirige (escritas, fragmentação, quedas, trocas de transporte,
// atrasos, tiques). Cada byte escrito chega uma vez e em ordem do outro lado, ou os dois
// acabam; a mesma entrada repete a mesma execução.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "retomavel/simulacao.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  auto falha = tavrel::retomavel::simularProtocolo({d, n});
  if (!falha.empty()) {
    std::fprintf(stderr, "%s\n", falha.c_str());
    std::abort();
  }
  return 0;
}

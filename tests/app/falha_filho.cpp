// Processo filho dos testes: prepara o registro de falhas e quebra de verdade.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "app/falhas.hpp"
#include "comum/log.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char **argv) {
  if (argc != 3)
    return 2;
#ifdef _WIN32
  // Sem a caixa de erro nem o depurador automático (o Wine chamaria o winedbg).
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
  tavrel::app::prepararRegistroDeFalhas(argv[1], "tavrel-filho");
  tavrel::logf("antes da queda");
  if (std::strcmp(argv[2], "abort") == 0)
    std::abort();
  if (std::strcmp(argv[2], "excecao") == 0)
    throw std::runtime_error("lista vazia");
  // Escrita num endereço baixo, nunca mapeado (o volatile impede o compilador de prever).
  volatile std::uintptr_t endereco = 16;
  *reinterpret_cast<volatile char *>(endereco) = 1;
  return 0;
}

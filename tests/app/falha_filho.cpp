// Processo filho dos testes: prepara o registro de falhas e quebra de verdade.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "app/falhas.hpp"
#include "comum/fio.hpp"
#include "comum/log.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Recursão que o compilador não pode prever nem transformar em laço: estoura a pilha.
volatile int profundidadeMaxima = 1 << 30;

int afundar(int nivel) {
  volatile char quadro[512];
  quadro[0] = char(nivel);
  if (nivel >= profundidadeMaxima)
    return quadro[0];
  int r = afundar(nivel + 1);
  quadro[1] = char(r); // o quadro segue vivo depois da chamada: não vira laço
  return quadro[1] + quadro[0];
}

} // namespace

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
  if (std::strcmp(argv[2], "estouro") == 0) // num fio que não o primeiro
    std::thread(tavrel::noFio([] { afundar(0); })).join();
  // Escrita num endereço baixo, nunca mapeado (o volatile impede o compilador de prever).
  volatile std::uintptr_t endereco = 16;
  *reinterpret_cast<volatile char *>(endereco) = 1;
  return 0;
}

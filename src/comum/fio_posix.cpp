// Pilha alternativa por fio: o tratador de sinais fatais roda nela, e um estouro da pilha do
// próprio fio ainda deixa o relatório.
#include "comum/fio.hpp"

#include <csignal>
#include <sys/mman.h>

namespace tavrel {

namespace {
constexpr std::size_t TamanhoPilha = 64 * 1024;
}

PreparoDeFio::PreparoDeFio() {
  // Um fio que já tem a sua (a do sanitizador, que a desfaz no fim do fio) fica com ela.
  stack_t atual{};
  if (::sigaltstack(nullptr, &atual) != 0 || !(atual.ss_flags & SS_DISABLE))
    return;
  void *p =
      ::mmap(nullptr, TamanhoPilha, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return;
  stack_t ss{};
  ss.ss_sp = p;
  ss.ss_size = TamanhoPilha;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::munmap(p, TamanhoPilha);
    return;
  }
  pilha_ = p;
}

PreparoDeFio::~PreparoDeFio() {
  if (!pilha_)
    return;
  stack_t desligar{};
  desligar.ss_flags = SS_DISABLE;
  ::sigaltstack(&desligar, nullptr);
  ::munmap(pilha_, TamanhoPilha);
}

void largarFio(std::thread t) { t.detach(); }

} // namespace tavrel

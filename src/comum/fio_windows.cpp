// No Windows o filtro de exceções roda na pilha do próprio fio: depois de um estouro, só o
// que o sistema garante além da guarda. A garantia maior dá espaço para o relatório.
#include "comum/fio.hpp"

#include <windows.h>

namespace tavrel {

PreparoDeFio::PreparoDeFio() {
  ULONG garantia = 64 * 1024;
  SetThreadStackGuarantee(&garantia);
}

PreparoDeFio::~PreparoDeFio() = default;

} // namespace tavrel

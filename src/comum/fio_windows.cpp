// No Windows o filtro de exceções roda na pilha do próprio fio, sem pilha alternativa a
// preparar: um fio não precisa de nada ao nascer. (Um estouro da pilha ainda não deixa
// relatório: o Wine encerra o fio antes do filtro, e no Windows não há como testar aqui.)
#include "comum/fio.hpp"

#include <mutex>
#include <vector>

namespace tavrel {

PreparoDeFio::PreparoDeFio() = default;
PreparoDeFio::~PreparoDeFio() = default;

// Soltar (detach) falha no Windows quando o fio já acabou: o fio fica guardado até o fim do
// processo.
void largarFio(std::thread t) {
  static std::mutex mu;
  static auto *guardados = new std::vector<std::thread>;
  std::lock_guard trava(mu);
  guardados->push_back(std::move(t));
}

} // namespace tavrel

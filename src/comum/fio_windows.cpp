// No Windows o filtro de exceções roda na pilha do próprio fio, sem pilha alternativa a
// preparar: um fio não precisa de nada ao nascer. (Um estouro da pilha ainda não deixa
// relatório: o Wine encerra o fio antes do filtro, e no Windows não há como testar aqui.)
#include "comum/fio.hpp"

namespace tavrel {

PreparoDeFio::PreparoDeFio() = default;
PreparoDeFio::~PreparoDeFio() = default;

} // namespace tavrel

// Todo fio que o programa inicia passa por noFio: cada um ganha o que o processo pede de todo
// fio. Hoje é a folga de pilha do tratador de falhas fatais; sem ela, um estouro da pilha
// num fio que não o primeiro quebra de novo dentro do tratador e o relatório sai vazio.
#pragma once

#include <concepts>
#include <functional>
#include <thread>
#include <utility>

namespace tavrel {

// Enquanto vive, o fio que o criou tem a folga de pilha do tratador de falhas.
class PreparoDeFio {
public:
  PreparoDeFio();
  ~PreparoDeFio();
  PreparoDeFio(const PreparoDeFio &) = delete;
  PreparoDeFio &operator=(const PreparoDeFio &) = delete;

private:
  void *pilha_ = nullptr; // a pilha alternativa que este preparo criou, se criou
};

// f embrulhada para ser o corpo de um fio: std::thread(noFio(f)), std::jthread(noFio(f))
// (que ainda entrega o stop_token a quem o recebe).
template <class F> auto noFio(F f) {
  return [f = std::move(f)]<class... A>(A && ...a) mutable requires std::invocable<F &, A...> {
    PreparoDeFio preparo;
    std::invoke(f, std::forward<A>(a)...);
  };
}

// Fio que passou do limite de quem o esperava: juntá-lo travaria quem espera. Fica sem dono
// até acabar sozinho (ou o processo acabar), sem contar como vazado.
void largarFio(std::thread t);

} // namespace tavrel

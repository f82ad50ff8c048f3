/*
 * Turns the single completion signalled by a backend into a result that can be waited for or
 * announced by a callback. concluir stores the count and status under mu_ and wakes Esperar, then
 * runs the callback. Esperar moves the buffer out and afterwards releases the transfer.
 */
#include "usbdk/assincrona.hpp"

#include <algorithm>

namespace tavrel::usbdk {

TransferenciaAssincrona::TransferenciaAssincrona(std::shared_ptr<Aparelho> ap,
                                                 TipoTransferencia tipo, std::uint8_t endpoint,
                                                 bool in, std::span<const std::uint8_t> dados,
                                                 std::size_t tamanho)
    : Transferencia(std::move(ap)), tipo_(tipo), endpoint_(endpoint), in_(in),
      dados_(std::max(tamanho, dados.size())) {
  // The buffer holds max(tamanho, dados.size()) bytes, so this copy fits and the remainder stays
  // zero.
  std::copy(dados.begin(), dados.end(), dados_.begin());
}

void TransferenciaAssincrona::concluir(std::uint64_t n, std::uint32_t status) {
  std::function<void()> f;
  {
    std::lock_guard trava(mu_);
    if (concluida_)
      return;
    concluida_ = true;
    n_ = n;
    status_ = status;
    f = std::move(aoConcluir_);
    cv_.notify_all();
  }
  // Runs after mu_ is released, because the callback may call Esperar, which takes the same lock.
  if (f)
    f();
}

void TransferenciaAssincrona::AoConcluir(std::function<void()> f) {
  {
    std::lock_guard trava(mu_);
    if (!concluida_) {
      aoConcluir_ = std::move(f);
      return;
    }
  }
  // The transfer had already concluded, so the callback runs here on the caller's thread.
  f();
}

Conclusao TransferenciaAssincrona::Esperar() {
  Conclusao c;
  {
    std::unique_lock trava(mu_);
    cv_.wait(trava, [&] { return concluida_; });
    c.dados = std::move(dados_);
    c.n = n_;
    c.status = status_;
  }
  liberar();
  return c;
}

void TransferenciaAssincrona::Cancelar() {
  {
    std::lock_guard trava(mu_);
    if (liberada_ || concluida_)
      return;
  }
  cancelarNoBackend();
}

void TransferenciaAssincrona::liberar() {
  {
    std::lock_guard trava(mu_);
    if (liberada_)
      return;
    liberada_ = true;
    dados_.clear();
    dados_.shrink_to_fit();
  }
  // A trava da transferência e a do conjunto pendente nunca juntas.
  sairDoConjunto();
}

} // namespace tavrel::usbdk

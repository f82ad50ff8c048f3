/*
 * Buffers bytes bound for the local tool and writes them in order from two places, an
 * opportunistic attempt and a waiting loop. Both take the whole queue by swap and write with the
 * mutex released. escrevendo_ keeps them from holding taken bytes at the same time, which is what
 * preserves the order.
 */
#include "agente/paraferramenta.hpp"

namespace tavrel::agente {

void ParaFerramenta::por(std::span<const std::uint8_t> b, bool acordar) {
  std::lock_guard t(mu_);
  fila_.insert(fila_.end(), b.begin(), b.end());
  if (acordar)
    cv_.notify_one();
}

void ParaFerramenta::tentar() {
  std::unique_lock t(mu_);
  if (escrevendo_ || fila_.empty())
    return;
  escrevendo_ = true;
  lote_.swap(fila_);
  t.unlock();
  std::size_t n = c_->TentarEscrever(lote_);
  t.lock();
  escrevendo_ = false;
  // With 10 bytes taken and 6 accepted, the last 4 return to the queue for escrever.
  if (n < lote_.size()) {
    // O resto vai à frente do que chegou enquanto isso.
    fila_.insert(fila_.begin(), lote_.begin() + static_cast<std::ptrdiff_t>(n), lote_.end());
    cv_.notify_one();
  }
  lote_.clear();
}

bool ParaFerramenta::escrever() {
  std::vector<std::uint8_t> lote;
  std::unique_lock t(mu_);
  for (;;) {
    cv_.wait(t, [&] { return !escrevendo_ && (!fila_.empty() || fim_); });
    if (fila_.empty())
      return true;
    escrevendo_ = true;
    lote.swap(fila_);
    t.unlock();
    bool ok = c_->Write(lote).ok();
    lote.clear();
    t.lock();
    escrevendo_ = false;
    if (!ok)
      return false;
  }
}

void ParaFerramenta::terminar() {
  std::lock_guard t(mu_);
  fim_ = true;
  cv_.notify_one();
}

} // namespace tavrel::agente

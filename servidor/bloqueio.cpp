/*
 * Counts wrong credentials per address and blocks the address once max_ of them fall within a
 * window as long as the block itself. falhou keeps the count and sets the end of the block, while
 * bloqueado just compares that end with a steady clock that ignores wall-clock changes. One mutex
 * guards the map for both.
 */
#include "servidor/bloqueio.hpp"

#include "comum/log.hpp"

namespace tavrel::servidor {

bool Bloqueio::bloqueado(const std::string &endereco) {
  std::lock_guard l(mu_);
  auto it = registros_.find(endereco);
  return it != registros_.end() && it->second.ate > Relogio::now();
}

void Bloqueio::falhou(const std::string &endereco, const std::string &repetida) {
  std::lock_guard l(mu_);
  auto agora = Relogio::now();
  limpar(agora);
  auto &r = registros_[endereco];
  // As falhas contam numa janela da mesma duração do bloqueio.
  if (r.falhas == 0 || agora - r.inicio > duracao_) {
    r.falhas = 0;
    r.inicio = agora;
    r.ultima.clear();
  } else if (!repetida.empty() && repetida == r.ultima) {
    return;
  }
  r.ultima = repetida;
  if (++r.falhas >= max_) {
    r.ate = agora + duracao_;
    // With the count back at zero, the next failure opens a new window; r.ate is left alone, so
    // the block stands.
    r.falhas = 0;
    logf("endereco {} bloqueado por {}s depois de {} tentativas erradas", endereco,
         duracao_.count(), max_);
  }
}

void Bloqueio::limpar(Relogio::time_point agora) {
  // Memória limitada: registros vencidos saem quando o mapa cresce.
  if (registros_.size() < 4096)
    return;
  for (auto it = registros_.begin(); it != registros_.end();) {
    if (it->second.ate <= agora && agora - it->second.inicio > duracao_)
      it = registros_.erase(it);
    else
      ++it;
  }
}

} // namespace tavrel::servidor

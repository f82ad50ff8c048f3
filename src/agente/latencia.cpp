// Coleta das latências dos túneis de cada sessão de aparelho, publicada no estado.
#include <cmath>

#include "agente/agente.hpp"
#include "agente/compartilhamento.hpp"
#include "agente/uso.hpp"

namespace tavrel::agente {

// The worst measurement stands for the session: 12.4 and 30.6 ms give 31. An empty list or only
// zeros gives no value.
std::optional<std::int64_t> latenciaMs(const std::vector<Duracao> &medidas) {
  Duracao m = Duracao::zero();
  for (auto d : medidas)
    m = std::max(m, d);
  if (m <= Duracao::zero())
    return std::nullopt;
  return std::llround(std::chrono::duration<double, std::milli>(m).count());
}

MapaLatencias mapaLatencias(const std::vector<MedidasSessao> &sessoes) {
  MapaLatencias r;
  // Sessions without a measurement get no key, rather than a zero.
  for (const auto &s : sessoes)
    if (auto v = latenciaMs(s.medidas))
      r[s.chave] = *v;
  return r;
}

void Agente::coletarLatencias() {
  std::map<std::string, std::shared_ptr<Compartilhamento>> comps;
  std::map<std::string, std::shared_ptr<Uso>> usos;
  {
    // The copied pointers keep the sessions alive while they are measured outside the lock.
    std::lock_guard trava(mu_);
    comps = compart_;
    usos = usos_;
  }
  std::vector<MedidasSessao> medidas;
  for (const auto &[s, u] : usos)
    medidas.push_back({u->no() + "|" + u->dispositivo(), u->latencias()});
  // Keys join node and device with a bar; devices shared from here use this node's id.
  for (const auto &[s, c] : comps)
    medidas.push_back({id_ + "|" + c->dispositivo().ID, c->latencias()});
  auto novo = std::make_shared<MapaLatencias>(mapaLatencias(medidas));
  bool mudou;
  {
    std::lock_guard trava(mu_);
    // Sem mapa guardado conta como vazio: nada de empurrar o estado sem sessões.
    static const MapaLatencias vazio;
    // Contents are compared, so equal latencies cause no notification.
    mudou = (estado_.Latencias ? *estado_.Latencias : vazio) != *novo;
    if (mudou)
      estado_.Latencias = novo;
  }
  // notificar takes mu_ through Estado, so it runs after the lock is released.
  if (mudou)
    notificar();
}

} // namespace tavrel::agente

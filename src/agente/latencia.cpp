// Coleta das latências dos túneis de cada sessão de aparelho, publicada no estado.
#include <cmath>

#include "agente/agente.hpp"

namespace tavrel::agente {

std::optional<std::int64_t> latenciaMs(const std::vector<Duracao> &medidas) {
  Duracao m = Duracao::zero();
  for (auto d : medidas)
    m = std::max(m, d);
  if (m <= Duracao::zero())
    return std::nullopt;
  return std::llround(std::chrono::duration<double, std::milli>(m).count());
}

void Agente::coletarLatencias() {
  std::map<std::string, std::shared_ptr<Compartilhamento>> comps;
  std::map<std::string, std::shared_ptr<Uso>> usos;
  {
    std::lock_guard trava(mu_);
    comps = compart_;
    usos = usos_;
  }
  auto novo = std::make_shared<MapaLatencias>();
  for (const auto &[s, u] : usos) {
    std::vector<Duracao> medidas;
    {
      std::lock_guard trava(u->mu);
      for (const auto &f : u->fluxos)
        medidas.push_back(f->Latencia());
    }
    if (auto v = latenciaMs(medidas))
      (*novo)[u->no + "|" + u->dispositivo] = *v;
  }
  for (const auto &[s, c] : comps) {
    std::vector<Duracao> medidas;
    {
      std::lock_guard trava(c->mu);
      for (const auto &f : c->conexoes)
        medidas.push_back(f->Latencia());
    }
    if (auto v = latenciaMs(medidas))
      (*novo)[id_ + "|" + c->dispositivo.ID] = *v;
  }
  bool mudou;
  {
    std::lock_guard trava(mu_);
    // Sem mapa guardado conta como vazio: nada de empurrar o estado sem sessões.
    static const MapaLatencias vazio;
    mudou = (estado_.Latencias ? *estado_.Latencias : vazio) != *novo;
    if (mudou)
      estado_.Latencias = novo;
  }
  if (mudou)
    notificar();
}

void Agente::medirLatencias(std::stop_token ctx) {
  while (dormir(prazos_.latencia, ctx))
    coletarLatencias();
}

} // namespace tavrel::agente

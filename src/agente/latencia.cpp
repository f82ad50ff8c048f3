// Coleta das latências dos túneis de cada sessão de aparelho, publicada no estado.
#include <cmath>

#include "agente/agente.hpp"

namespace tavrel::agente {

namespace {
// A maior latência entre as fontes, em milissegundos arredondados (metades para longe do zero);
// nullopt quando nenhuma tem medida.
std::optional<std::int64_t> maior(std::mutex &mu,
                                  const std::vector<std::shared_ptr<MedeLatencia>> &fontes) {
  Duracao m = Duracao::zero();
  {
    std::lock_guard trava(mu);
    for (const auto &f : fontes)
      if (f)
        m = std::max(m, f->Latencia());
  }
  if (m <= Duracao::zero())
    return std::nullopt;
  return std::llround(std::chrono::duration<double, std::milli>(m).count());
}
} // namespace

void Agente::coletarLatencias() {
  std::map<std::string, std::shared_ptr<Compartilhamento>> comps;
  std::map<std::string, std::shared_ptr<Uso>> usos;
  {
    std::lock_guard trava(mu_);
    comps = compart_;
    usos = usos_;
  }
  auto novo = std::make_shared<MapaLatencias>();
  for (const auto &[s, u] : usos)
    if (auto v = maior(u->mu, u->fluxos))
      (*novo)[u->no + "|" + u->dispositivo] = *v;
  for (const auto &[s, c] : comps) {
    std::string id;
    std::optional<std::int64_t> v;
    {
      std::lock_guard trava(c->mu);
      id = c->dispositivo.ID;
    }
    if ((v = maior(c->mu, c->conexoes)))
      (*novo)[id_ + "|" + id] = *v;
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

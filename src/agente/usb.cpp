// Sessões de aparelho: o registro dos compartilhamentos e usos. O serviço USB/IP dos túneis
// e a captura chegam com o compartilhamento e o uso completos.
#include "agente/agente.hpp"
#include "comum/log.hpp"

namespace tavrel::agente {

// Starts from a record holding only the ID and swaps in the full entry when locais_ lists the same
// ID. With no list yet or no match, the share is still registered with the bare ID.
void Agente::comecarCompartilhamento(const std::string &sessao, const std::string &dispositivo) {
  auto c = std::make_shared<Compartilhamento>();
  {
    std::lock_guard trava(mu_);
    c->dispositivo.ID = dispositivo;
    if (locais_)
      for (const auto &d : *locais_)
        if (d.ID == dispositivo)
          c->dispositivo = d;
    compart_[sessao] = c;
  }
}

void Agente::atenderTunel(const std::string &sessao, std::int64_t canal) {
  std::lock_guard trava(mu_);
  // An unknown session is only logged; the caller gets no error back.
  if (!compart_.count(sessao))
    logf("tunel {} de uma sessao desconhecida", canal);
}

void Agente::pararCompartilhamento(const std::string &sessao) {
  std::lock_guard trava(mu_);
  compart_.erase(sessao);
}

void Agente::comecarUso(const std::string &sessao, const std::string &no,
                        const std::string &dispositivo) {
  auto u = std::make_shared<Uso>();
  u->no = no;
  u->dispositivo = dispositivo;
  std::lock_guard trava(mu_);
  usos_[sessao] = u;
}

void Agente::pararUso(const std::string &sessao) {
  std::lock_guard trava(mu_);
  usos_.erase(sessao);
}

// The returned pointer shares ownership, so the record outlives a later pararCompartilhamento for
// a caller still holding it; an unknown session gives null.
std::shared_ptr<Compartilhamento> Agente::compartilhamentoDe(const std::string &sessao) const {
  std::lock_guard trava(mu_);
  auto i = compart_.find(sessao);
  return i == compart_.end() ? nullptr : i->second;
}

std::shared_ptr<Uso> Agente::usoDe(const std::string &sessao) const {
  std::lock_guard trava(mu_);
  auto i = usos_.find(sessao);
  return i == usos_.end() ? nullptr : i->second;
}

void Agente::reconciliarSessoes(const std::vector<std::string> &) {}

void Agente::PararTudo() {
  // Session names are copied under mu_ and the lock is released first, since pararUso and
  // pararCompartilhamento take mu_ themselves and erase from the maps being walked here. A session
  // registered after the copy is left running.
  std::vector<std::string> usos, comps;
  {
    std::lock_guard trava(mu_);
    for (const auto &[s, c] : compart_)
      comps.push_back(s);
    for (const auto &[s, u] : usos_)
      usos.push_back(s);
  }
  for (const auto &s : usos)
    pararUso(s);
  for (const auto &s : comps)
    pararCompartilhamento(s);
}

} // namespace tavrel::agente

// O registro das sessões de aparelho: consulta, reconciliação depois de uma reconexão e a
// parada de todas.
#include <set>

#include "agente/agente.hpp"
#include "comum/log.hpp"

namespace tavrel::agente {

using namespace std::chrono_literals;

std::string inicioSessao(const std::string &sessao) {
  return sessao.size() > 8 ? sessao.substr(0, 8) : sessao;
}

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

void Agente::guardar(const std::string &sessao, std::shared_ptr<Compartilhamento> c) {
  std::lock_guard trava(mu_);
  compart_[sessao] = std::move(c);
}

void Agente::guardar(const std::string &sessao, std::shared_ptr<Uso> u) {
  std::lock_guard trava(mu_);
  usos_[sessao] = std::move(u);
}

void Agente::reconciliarSessoes(const std::vector<std::string> &sessoes) {
  // Quem chama segura mu_: aqui só se montam as três listas.
  std::set<std::string> s(sessoes.begin(), sessoes.end());
  std::vector<std::string> ausentes, compartilhamentos, usos;
  for (const auto &id : s)
    if (!compart_.count(id) && !usos_.count(id))
      ausentes.push_back(id);
  for (const auto &[id, c] : compart_)
    if (!s.count(id))
      compartilhamentos.push_back(id);
  for (const auto &[id, u] : usos_)
    if (!s.count(id))
      usos.push_back(id);
  if (ausentes.empty() && compartilhamentos.empty() && usos.empty())
    return;
  emSegundoPlano([this, ausentes, compartilhamentos, usos] {
    for (const auto &id : ausentes) {
      logf("sessao {}… nao existe mais neste PC: pedindo o fim", inicioSessao(id));
      mandar(Mensagem{.Tipo = "desconectar", .Sessao = id});
    }
    for (const auto &id : compartilhamentos) {
      logf("sessao {}… expirou durante a queda: devolvendo o aparelho", inicioSessao(id));
      pararCompartilhamento(id);
    }
    for (const auto &id : usos) {
      logf("sessao {}… expirou durante a queda: desplugando", inicioSessao(id));
      pararUso(id);
    }
  });
}

void Agente::PararTudo() {
  std::vector<std::string> comps, usos;
  {
    std::lock_guard trava(mu_);
    for (const auto &[id, c] : compart_)
      comps.push_back(id);
    for (const auto &[id, u] : usos_)
      usos.push_back(id);
  }
  for (const auto &id : usos)
    pararUso(id);
  for (const auto &id : comps) {
    std::shared_ptr<Compartilhamento> c;
    {
      std::lock_guard trava(mu_);
      auto i = compart_.find(id);
      if (i == compart_.end())
        continue;
      c = i->second;
      compart_.erase(i);
    }
    c->encerrar();
  }
  devolvendo_.esperar(15s);
}

} // namespace tavrel::agente

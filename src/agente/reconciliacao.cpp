// O roteamento das sessões de aparelho: o mapa de compartilhamentos e usos pelo id da sessão,
// o começo e a parada de cada um, a reconciliação depois de uma reconexão e a parada de todas.
#include <set>
#include <thread>

#include "agente/agente.hpp"
#include "agente/compartilhamento.hpp"
#include "agente/uso.hpp"
#include "comum/log.hpp"

namespace tavrel::agente {

using namespace std::chrono_literals;

std::string inicioSessao(const std::string &sessao) {
  return sessao.size() > 8 ? sessao.substr(0, 8) : sessao;
}

// Returns a shared pointer, so the caller's copy stays valid after mu_ is released even if another
// thread takes the session out of the map.
std::shared_ptr<Compartilhamento> Agente::compartilhamentoDe(const std::string &sessao) const {
  std::lock_guard trava(mu_);
  auto i = compart_.find(sessao);
  return i == compart_.end() ? nullptr : i->second;
}

void Agente::guardar(const std::string &sessao, std::shared_ptr<Compartilhamento> c) {
  std::lock_guard trava(mu_);
  compart_[sessao] = std::move(c);
}

void Agente::guardar(const std::string &sessao, std::shared_ptr<Uso> u) {
  std::lock_guard trava(mu_);
  usos_[sessao] = std::move(u);
}

namespace {
// Call with mu_ held. The pointer is moved out before the erase, and an unknown id gives null, so
// stopping the same session twice does nothing the second time.
template <class Mapa> typename Mapa::mapped_type tirarDe(Mapa &m, const std::string &sessao) {
  auto i = m.find(sessao);
  if (i == m.end())
    return nullptr;
  auto v = std::move(i->second);
  m.erase(i);
  return v;
}
} // namespace

std::shared_ptr<Compartilhamento> Agente::tirarCompartilhamento(const std::string &sessao) {
  std::lock_guard trava(mu_);
  return tirarDe(compart_, sessao);
}

std::shared_ptr<Uso> Agente::tirarUso(const std::string &sessao) {
  std::lock_guard trava(mu_);
  return tirarDe(usos_, sessao);
}

std::pair<std::vector<std::string>, std::vector<std::string>>
Agente::sessoesLocais(const std::set<std::string> &exceto) const {
  std::pair<std::vector<std::string>, std::vector<std::string>> r;
  std::lock_guard trava(mu_);
  for (const auto &[id, u] : usos_)
    if (!exceto.count(id))
      r.first.push_back(id);
  for (const auto &[id, c] : compart_)
    if (!exceto.count(id))
      r.second.push_back(id);
  return r;
}

void Agente::comecarCompartilhamento(const std::string &sessao, const std::string &id) {
  Dispositivo d;
  // When the local list is absent or has no such device, the share still starts with only the ID
  // filled in.
  d.ID = id;
  {
    std::lock_guard trava(mu_);
    if (locais_)
      for (const auto &l : *locais_)
        if (l.ID == id)
          d = l;
  }
  auto c = Compartilhamento::Novo(*this, sessao, std::move(d));
  // Stored before the task is queued, so a stop that arrives early already finds the share.
  guardar(sessao, c);
  emSegundoPlano([this, c, sessao] {
    c->iniciar([&] {
      std::lock_guard trava(mu_);
      // Compares the pointer as well as the id: if a newer share was stored under the same
      // session, the old one must not erase it.
      if (auto i = compart_.find(sessao); i != compart_.end() && i->second == c)
        compart_.erase(i);
    });
  });
}

void Agente::atenderTunel(const std::string &sessao, std::int64_t canal) {
  if (auto c = compartilhamentoDe(sessao))
    c->atender(canal);
}

void Agente::pararCompartilhamento(const std::string &sessao) {
  auto c = tirarCompartilhamento(sessao);
  if (!c)
    return;
  // Counted before the task is queued, so PararTudo also waits for a return that has not begun
  // running.
  devolvendo_.adicionar();
  emSegundoPlano([this, c] {
    c->encerrar();
    c->relatar();
    // O aparelho que voltou ao Windows entra de novo na lista.
    std::this_thread::sleep_for(1s);
    varrer();
    devolvendo_.concluir();
  });
}

void Agente::comecarUso(const std::string &sessao, const std::string &no,
                        const std::string &dispositivo) {
  auto u = Uso::Novo(*this, sessao, no, dispositivo,
                     {.verificar = VerificarVirtual, .esperaVerificar = prazos_.verificarVirtual});
  // Stored before plugging, so pararUso can already find it.
  guardar(sessao, u);
  u->plugar();
}

void Agente::pararUso(const std::string &sessao) {
  if (auto u = tirarUso(sessao))
    u->parar();
}

// Compares the server's list with the local maps. If the server has A and B while this PC shares B
// and uses C, A goes to ausentes and gets a Desconectar, C goes to usos and is unplugged, and B is
// left alone.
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
  // The lists are copied into a task because the stop methods lock mu_ themselves, and the caller
  // is holding it here.
  emSegundoPlano([this, ausentes, compartilhamentos, usos] {
    for (const auto &id : ausentes) {
      logf("sessao {}… nao existe mais neste PC: pedindo o fim", inicioSessao(id));
      mandar(Mensagem{.Tipo = tipos::Desconectar, .Sessao = id});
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
  // Works on a snapshot of the ids, since each stop locks mu_ and erases from the maps. A session
  // removed by another thread meanwhile comes back null and is skipped.
  auto [usos, comps] = sessoesLocais({});
  for (const auto &id : usos)
    pararUso(id);
  for (const auto &id : comps)
    if (auto c = tirarCompartilhamento(id))
      c->encerrar();
  // The shares in the loop above are closed directly on this thread. This wait is for returns
  // already begun by pararCompartilhamento.
  devolvendo_.esperar(15s);
}

} // namespace tavrel::agente

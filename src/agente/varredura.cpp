// Varredura dos aparelhos USB locais: lista, bloqueios, aparelhos em compartilhamento e
// aviso ao servidor quando a lista muda.
#include <algorithm>

#include "agente/agente.hpp"
#include "agente/compartilhamento.hpp"
#include "comum/log.hpp"

namespace tavrel::agente {

namespace {
std::vector<Dispositivo> deEnumeracao(const std::vector<usbenum::Dispositivo> &l) {
  std::vector<Dispositivo> r;
  r.reserve(l.size());
  for (const auto &d : l) {
    Dispositivo p;
    p.ID = d.ID;
    p.Nome = d.Nome;
    p.Descricao = d.Descricao;
    p.Classe = d.Classe;
    p.VID = d.VID;
    p.PID = d.PID;
    p.Driver = d.Driver;
    r.push_back(std::move(p));
  }
  return r;
}
} // namespace

bool iguais(const ListaDispositivos &a, const ListaDispositivos &b) {
  auto codificada = [](const ListaDispositivos &l) {
    return l ? protocolo::textoJSON(protocolo::Json(*l)) : std::string("null");
  };
  return codificada(a) == codificada(b);
}

void Agente::varrerForcado() {
  {
    std::lock_guard trava(mu_);
    locais_.reset();
  }
  varrer();
}

void Agente::varrer() {
  auto lidos = listar_();
  if (!lidos) {
    logf("erro ao listar USB: {}", lidos.erro().texto());
    return;
  }
  ListaDispositivos lista;
  if (!lidos->empty())
    lista = deEnumeracao(*lidos);
  if (lista)
    for (auto &d : *lista) {
      auto [bloqueado, existe] = cfg_->bloqueio(d.ID);
      d.Bloqueado = existe ? bloqueado : usbenum::BloqueadoPorPadrao(d.Classe);
    }
  bool mudou;
  {
    std::lock_guard trava(mu_);
    // A trava do aparelho de cada compartilhamento é folha: pode ser tomada aqui.
    std::vector<Dispositivo> compartilhados;
    for (const auto &[s, c] : compart_)
      compartilhados.push_back(c->dispositivo());
    for (const auto &dc : compartilhados) {
      bool listado = lista && std::any_of(lista->begin(), lista->end(),
                                          [&](const Dispositivo &d) { return d.ID == dc.ID; });
      if (!dc.ID.empty() && !listado) {
        if (!lista)
          lista.emplace();
        lista->push_back(dc);
      }
    }
    for (const auto &dc : compartilhados) {
      if (dc.Firmware.empty() || !lista)
        continue;
      for (auto &d : *lista)
        if (d.ID == dc.ID)
          d.Firmware = dc.Firmware;
    }
    mudou = !iguais(locais_, lista);
    if (mudou)
      locais_ = lista;
  }
  if (!mudou)
    return;
  Mensagem m{.Tipo = tipos::Dispositivos};
  if (lista)
    m.Dispositivos = *lista;
  mandar(std::move(m));
  notificar();
}

void Agente::periodicas(std::stop_token ctx) {
  using Relogio = std::chrono::steady_clock;
  // Como em duas linhas: a varredura logo e depois a cada período contado do fim da
  // anterior; a primeira coleta das latências um período depois do início.
  auto varrerEm = Relogio::now();
  auto coletarEm = varrerEm + prazos_.latencia;
  for (;;) {
    if (Relogio::now() >= varrerEm) {
      varrer();
      varrerEm = Relogio::now() + prazos_.varredura;
    }
    if (Relogio::now() >= coletarEm) {
      coletarLatencias();
      coletarEm = Relogio::now() + prazos_.latencia;
    }
    auto proxima = std::min(varrerEm, coletarEm);
    if (!dormir(std::max<Duracao>(proxima - Relogio::now(), Duracao::zero()), ctx))
      return;
  }
}

} // namespace tavrel::agente

// A porta dos testes para as peças internas do agente: tratar uma mensagem do servidor como a
// sessão de controle faria, varrer, coletar as latências, revogar as saídas pendentes e pôr
// uma sessão de aparelho no mapa.
#pragma once

#include <memory>
#include <string>

#include "agente/agente.hpp"

namespace tavrel::agente {

struct AcessoTeste {
  static void tratar(Agente &a, const Mensagem &m) { a.tratar(m); }
  static void varrer(Agente &a) { a.varrer(); }
  static void coletarLatencias(Agente &a) { a.coletarLatencias(); }
  static void revogarPendentes(Agente &a) { a.revogarPendentes(); }
  template <class Sessao>
  static void guardar(Agente &a, const std::string &sessao, std::shared_ptr<Sessao> s) {
    a.guardar(sessao, std::move(s));
  }
};

} // namespace tavrel::agente

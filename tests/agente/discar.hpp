// A discagem do túnel, que não espera, esperada pelo teste.
#pragma once

#include <future>

#include "agente/tunel.hpp"

namespace teste {

inline tavrel::Resultado<std::shared_ptr<tavrel::retomavel::Transporte>>
discarTunelEsperando(tavrel::LinhaES &linha, const tavrel::agente::ClienteHTTP &cliente,
                     const std::string &url, tavrel::Duracao prazo, std::size_t limite) {
  using Resultado = tavrel::Resultado<std::shared_ptr<tavrel::retomavel::Transporte>>;
  auto p = std::make_shared<std::promise<Resultado>>();
  tavrel::agente::discarTunelWS(linha, cliente, url, prazo, limite, {},
                                [p](Resultado r) { p->set_value(std::move(r)); });
  return p->get_future().get();
}

} // namespace teste

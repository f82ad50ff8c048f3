// O que uma sessão de aparelho (compartilhamento do cliente ou uso do técnico) pede de volta ao
// agente: mandar uma mensagem de controle, avisar o usuário, subir um diagnóstico, revarrer
// os aparelhos locais, rodar uma tarefa e discar um túnel. Nada mais do agente passa para ela.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "comum/erro.hpp"
#include "comum/linha.hpp"
#include "protocolo/mensagens.hpp"
#include "retomavel/transporte.hpp"

namespace tavrel::agente {

// Os 8 primeiros caracteres de um id de sessão (o id inteiro quando é mais curto), para o log.
std::string inicioSessao(const std::string &sessao);

// Quem implementa vive mais que as sessões que o usam: as tarefas delas rodam pelo rodar daqui,
// e o agente fica preso a cada uma até ela terminar.
class ServicosAgente {
public:
  virtual ~ServicosAgente() = default;
  // Fila uma mensagem de controle sem esperar; false quando não há sessão ou a fila está cheia.
  virtual bool mandar(protocolo::Mensagem m) = 0;
  // Aviso ao usuário: log, estado do agente e página.
  virtual void avisar(const std::string &texto) = 0;
  virtual void enviarDiagnostico(const std::string &motivo, const std::string &texto) = 0;
  // Revarre os aparelhos locais e conta ao servidor quando a lista mudou.
  virtual void varrer() = 0;
  // Roda f numa tarefa do grupo do agente; o token pede o fim quando o agente termina. Depois do
  // fim do grupo, f não roda.
  virtual void rodar(std::function<void(std::stop_token)> f) = 0;
  // A linha de E/S do agente: as conexões WebSocket (a de controle e os túneis) e o trabalho
  // periódico dos fluxos rodam nela.
  virtual LinhaES &linha() = 0;
  // O fim do agente: pedido quando ele termina.
  virtual std::stop_token parada() const = 0;
  // Disca, sem esperar, um transporte do túnel da sessão e canal, do lado dado ("dono" ou
  // "tecnico"); pronto recebe o transporte ou o erro uma vez. A parada desiste da discagem.
  using AoDiscar = std::function<void(Resultado<std::shared_ptr<retomavel::Transporte>>)>;
  virtual void discarTunel(const std::string &sessao, std::int64_t canal, const std::string &lado,
                           std::stop_token parar, AoDiscar pronto) = 0;
};

} // namespace tavrel::agente

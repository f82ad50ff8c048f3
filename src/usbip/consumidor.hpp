// Quem atende uma conexão USB/IP sem fio próprio (a sessão do motor, o atendimento inteiro), e
// os dois jeitos de levar a conexão até ele: numa tarefa que lê (sockets) ou só pela entrega
// direta, sem tarefa nenhuma esperando (o fluxo de um túnel, na linha do agente).
#pragma once

#include <functional>
#include <span>

#include "comum/agenda.hpp"
#include "comum/conexao.hpp"
#include "comum/erro.hpp"
#include "usbip/conexao.hpp"

namespace tavrel::usbip {

class Consumidor {
public:
  virtual ~Consumidor() = default;
  // Os bytes que chegam, em qualquer fragmentação, de uma via de cada vez (a entrega direta,
  // sob a trava da conexão, ou quem lê). Curta e sem esperar; false recusa o trecho e todos os
  // seguintes (comando inválido, ou nada mais a atender): quem alimenta chama terminar.
  virtual bool consumir(std::span<const std::uint8_t> b) = 0;
  // O depois da entrega direta (ver Conexao::EntregarDireto).
  virtual void fimDaRemessa(const Conexao::Escrita &semEspera) = 0;
  // Uma vez, sem bytes a caminho de consumir: leitura é o erro com que a conexão acabou (o fim
  // normal como TipoErro::Fim, também depois de uma recusa). Não espera; aoFim roda uma vez, no
  // fio da agenda, depois da última resposta, com o resultado (sem erro no fim limpo). É o
  // último ato do consumidor: em aoFim, ele pode ser destruído.
  virtual void terminar(Erro leitura, std::function<void(Erro)> aoFim) = 0;
};

// Numa tarefa que lê a conexão por r (a entrega direta ligada enquanto isso, quando a conexão
// a tem): até c recusar ou a leitura acabar; depois termina c e espera o fim dele.
Erro servirLendo(Conexao &conn, Leitor &r, Consumidor &c);

// Sem tarefa nenhuma: numa conexão que entrega direto e avisa o próprio fim, ligada antes de o
// primeiro byte chegar (o que chegou antes fica para Read). c termina no fio da agenda quando a
// conexão acaba ou quando ele recusa um trecho; aoFim como em terminar, e c vive até ela. False
// (e nada ligado) quando a conexão não serve assim.
bool servirEntregue(Conexao &conn, Agenda &agenda, Consumidor &c, std::function<void(Erro)> aoFim);

} // namespace tavrel::usbip

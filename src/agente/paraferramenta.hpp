// Do túnel para a ferramenta USB/IP local, em ordem. A linha de E/S do túnel põe o que chega
// na fila e, no fim de cada remessa, manda na hora o que o socket aceitar (um envio por
// remessa, sem acordar ninguém); só o que não coube fica para a tarefa que escreve esperando
// o socket.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "usbip/conexao_tcp.hpp"

namespace tavrel::agente {

class ParaFerramenta {
public:
  explicit ParaFerramenta(std::shared_ptr<usbip::ConexaoTCP> c) : c_(std::move(c)) {}

  // Na entrega direta (sob a trava do fluxo, seguida de tentar) ou na tarefa que lê o fluxo
  // (acordar: ninguém tenta depois).
  void por(std::span<const std::uint8_t> b, bool acordar);
  // No fim de uma remessa, fora da trava do fluxo: manda o que couber, nunca espera o socket.
  void tentar();
  // Na tarefa própria: escreve esperando o socket o que tentar não mandou, até terminar() com
  // a fila vazia (true) ou até uma falha da escrita (false).
  bool escrever();
  void terminar();

private:
  std::shared_ptr<usbip::ConexaoTCP> c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> fila_;
  std::vector<std::uint8_t> lote_; // de tentar, com escrevendo_
  bool escrevendo_ = false;        // tentar ou escrever tem bytes tirados da fila
  bool fim_ = false;
};

} // namespace tavrel::agente

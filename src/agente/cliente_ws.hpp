// O único cliente WebSocket do agente: discagem (nome, TCP, TLS com as regras de tls.hpp,
// upgrade HTTP) e quadros de src/websocket. Cada conexão roda na linha de E/S dada na discagem
// (a do agente: uma para todas, sem fio por conexão). A sessão de controle (ConexaoWS) e o
// transporte dos túneis são faces finas dele.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agente/tls.hpp"
#include "agente/ws.hpp"
#include "comum/erro.hpp"
#include "comum/linha.hpp"
#include "comum/sincronia.hpp"
#include "retomavel/transporte.hpp"

namespace tavrel::agente {

// Linha de status e campos de uma resposta HTTP/1.x.
struct CabecalhoHTTP {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> campos; // nomes em minúsculas
  // O valor do primeiro campo com esse nome (em minúsculas), ou nada.
  std::optional<std::string_view> campo(std::string_view nome) const;
};

// Lê a linha de status e os campos de texto (que termina na linha em branco, incluída ou não).
// Linhas dobradas, campos sem ":" e status fora de 100..999 são recusados.
Resultado<CabecalhoHTTP> lerCabecalhoHTTP(std::string_view texto);

class ClienteWS {
public:
  // Mensagens: cada mensagem inteira vai para Ler (a sessão de controle). Fluxo: a carga das
  // mensagens binárias é um fluxo de bytes, lido por LerBytes ou entregue na linha de E/S (os
  // túneis).
  enum class Modo { Mensagens, Fluxo };

  // Disca url (ws:// ou wss://) na linha dada, que tem de viver mais que a conexão; o prazo vale
  // da resolução do nome ao upgrade. Numa recusa do servidor (resposta HTTP sem upgrade),
  // *recusa recebe a resposta. Pedir parada em parar, ou terminar a linha, desiste da discagem
  // na hora; numa linha terminada nem começa. Uma mensagem maior que limite derruba a conexão.
  // Não se disca de dentro da linha (a discagem espera por ela).
  static Resultado<std::shared_ptr<ClienteWS>> Discar(LinhaES &linha, const ClienteHTTP &cliente,
                                                      const std::string &url, Duracao prazo,
                                                      Modo modo, std::size_t limite,
                                                      std::optional<RespostaHTTP> *recusa = nullptr,
                                                      std::stop_token parar = {});

  // O mesmo sem esperar, para quem disca de dentro da linha: pronto recebe a conexão aberta ou
  // o erro uma vez, na linha (ou aqui mesmo, numa falha antes de começar).
  using AoDiscar = std::function<void(Resultado<std::shared_ptr<ClienteWS>>)>;
  static void DiscarSemEsperar(LinhaES &linha, const ClienteHTTP &cliente, const std::string &url,
                               Duracao prazo, Modo modo, std::size_t limite, std::stop_token parar,
                               AoDiscar pronto);

  virtual ~ClienteWS() = default;

  // Põe a mensagem na fila de saída e volta; espera (até o prazo, com erro de tipo Tempo) só
  // com a fila cheia. Mensagens de chamadas concorrentes não se intercalam.
  virtual Erro Enviar(bool binaria, retomavel::Partes partes, Duracao prazo) = 0;

  // Modo Mensagens: a próxima mensagem. No prazo (tipo Tempo) ou ao cancelar, nada se perde;
  // o fechamento pelo outro lado dá erro de tipo Fim.
  virtual Resultado<MensagemWS> Ler(std::stop_token parar, Duracao prazo) = 0;
  virtual void DefinirLimite(std::size_t bytes) = 0;

  // Modo Fluxo: os bytes que chegaram antes de Entregar.
  virtual Resultado<std::size_t> LerBytes(std::span<std::uint8_t> destino, Duracao prazo) = 0;
  // Modo Fluxo: daqui em diante o que chega vai para aoReceber na linha de E/S; a queda vai
  // para aoCair uma vez (na hora, se já caiu).
  virtual void Entregar(retomavel::Transporte::AoReceber aoReceber,
                        retomavel::Transporte::AoCair aoCair) = 0;

  // Manda o fechamento depois do que já está na fila e espera a resposta até o prazo; depois
  // fecha já.
  virtual void Fechar(std::uint16_t codigo, std::string_view motivo, Duracao prazo) = 0;
  // Manda o fechamento e volta; a resposta do servidor (ou o prazo) fecha o socket.
  virtual void Encerrar(Duracao prazo) = 0;
  // Fecha o socket na hora; operações pendentes e futuras falham.
  virtual void FecharJa() = 0;
  // Fecha já e espera a leitura acabar: depois de voltar, aoReceber e aoCair não rodam mais
  // (na linha de E/S, só pede que ela acabe; o que ainda roda dela segura o cliente). Quem
  // solta a face chama isto.
  virtual void Parar() = 0;
};

} // namespace tavrel::agente

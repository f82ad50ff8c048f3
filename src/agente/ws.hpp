// Conexão WebSocket da sessão de controle, sobre o cliente WebSocket do agente. Uma leitura e uma
// escrita podem correr ao mesmo tempo em linhas diferentes; a conexão roda na linha de E/S dada
// na discagem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agente/tls.hpp"
#include "comum/erro.hpp"
#include "comum/linha.hpp"
#include "comum/sincronia.hpp"

namespace tavrel::agente {

inline constexpr Duracao SemPrazo = Duracao::max();

struct MensagemWS {
  std::string dados;
  bool binaria = false;
};

class ConexaoWS {
public:
  virtual ~ConexaoWS() = default;

  // Disca url (ws:// ou wss://) com o cliente dado, na linha dada (que vive mais que a conexão);
  // o prazo vale só para a abertura, da resolução do nome ao aperto de mão. Sem subprotocolo
  // nem cabeçalhos extras. Numa recusa do servidor (resposta HTTP sem upgrade), *recusa recebe
  // a resposta. Pedir parada em parar desiste da discagem na hora; numa linha terminada, falha
  // já.
  static Resultado<std::unique_ptr<ConexaoWS>> Discar(LinhaES &linha, const ClienteHTTP &cliente,
                                                      const std::string &url, Duracao prazo,
                                                      std::optional<RespostaHTTP> *recusa = nullptr,
                                                      std::stop_token parar = {});

  // Maior mensagem aceita; uma maior derruba a conexão.
  virtual void DefinirLimite(std::size_t bytes) = 0;

  // Escreve uma mensagem inteira (texto ou binária). No prazo devolve erro de tipo Tempo.
  virtual Erro Escrever(std::string_view dados, bool binaria, Duracao prazo = SemPrazo) = 0;

  // Lê a próxima mensagem. No prazo (tipo Tempo) ou ao cancelar, a leitura em curso segue
  // e a mensagem fica guardada para a próxima chamada: nada se perde. O fechamento pelo
  // outro lado dá erro de tipo Fim.
  virtual Resultado<MensagemWS> Ler(std::stop_token parar = {}, Duracao prazo = SemPrazo) = 0;

  // Fechamento com o aperto de mão (código e motivo), esperando pouco; depois fecha já.
  virtual void Fechar(std::uint16_t codigo, std::string_view motivo) = 0;

  // Fecha o socket na hora, sem aperto de mão. Operações pendentes terminam com erro.
  virtual void FecharJa() = 0;
};

} // namespace tavrel::agente

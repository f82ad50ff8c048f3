// Túneis de uma sessão de aparelho: cada um é um fluxo retomável cujos transportes são
// conexões WebSocket com o servidor, que junta as duas pontas da mesma sessão e canal.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "agente/config.hpp"
#include "agente/tls.hpp"
#include "comum/linha.hpp"
#include "retomavel/fluxo.hpp"
#include "retomavel/transporte.hpp"

namespace tavrel::agente {

// Tolerância de todo fluxo de túnel sem transporte.
inline constexpr Duracao ToleranciaTunel = std::chrono::seconds(60);
// Maior mensagem aceita num túnel.
inline constexpr std::size_t LimiteMensagemTunel = 8u << 20;

// O transporte discado ou o erro, uma vez.
using AoDiscarTunel = std::function<void(Resultado<std::shared_ptr<retomavel::Transporte>>)>;

// Disca url (ws:// ou wss://) com o cliente dado, sem esperar, e entrega a pronto a conexão
// WebSocket como transporte de bytes: cada escrita é uma mensagem binária; as leituras
// atravessam as fronteiras das mensagens; uma mensagem maior que limite derruba a conexão. O
// prazo vale só para a abertura; pedir parada em parar desiste na hora. A conexão roda na linha
// dada (que vive mais que ela) e entrega o que chega nela; pronto roda na linha (ou aqui
// mesmo, numa falha antes de começar).
void discarTunelWS(LinhaES &linha, const ClienteHTTP &cliente, const std::string &url,
                   Duracao prazo, std::size_t limite, std::stop_token parar, AoDiscarTunel pronto);

// URL do túnel a partir do endereço do servidor (sem o "/ws" final, quando houver).
// Sessão e lado vêm da rede: vão escapados na consulta.
std::string urlTunel(const std::string &servidor, const std::string &sessao, std::int64_t canal,
                     const std::string &lado);

// Disca, sem esperar, um transporte do túnel (25 s para a abertura) pelo cliente HTTPS do
// programa, na linha dada.
void dialTunel(LinhaES &linha, const Config &cfg, const std::string &sessao, std::int64_t canal,
               const std::string &lado, std::stop_token parar, AoDiscarTunel pronto);

// Mantém o fluxo suprido de transportes, na linha e sem fio próprio, até ele terminar ou parar
// ser pedido (novas tentativas de 300 ms a 2 s; a parada desiste também da discagem em curso,
// que recebe a parada). Volta na hora; aoSair (opcional) roda na linha quando ele para. Os
// transportes têm de entregar o que chega. No modo de teste TAVREL_TESTE_QUEDA, derruba cada
// transporte depois de um tempo. Parâmetro discar: os testes trocam a discagem.
using FuncaoDiscar = std::function<void(std::stop_token, AoDiscarTunel)>;
void manterFluxo(LinhaES &linha, std::shared_ptr<retomavel::Fluxo> f, std::int64_t canal,
                 std::string lado, FuncaoDiscar discar, std::stop_token parar,
                 std::function<void()> aoSair = nullptr);

// Os túneis de uma sessão de aparelho.
using Fluxos = std::set<std::shared_ptr<retomavel::Fluxo>>;
// A latência de cada túnel (zero sem medida recente), para o ping da sessão.
std::vector<Duracao> latenciasDe(const Fluxos &fs);

// O atraso do modo de teste TAVREL_TESTE_QUEDA=n (manterFluxo fecha cada transporte depois
// de 0,5 s a n+0,5 s) para n e um relógio em nanossegundos; nada quando n < 1.
std::optional<Duracao> atrasoDeQueda(const char *valor, std::int64_t relogioNs);

} // namespace tavrel::agente

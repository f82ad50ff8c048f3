/*
 * Calls the server's account API over HTTP and turns failures into text for the user. Requests go
 * through chamarAPI, which builds the URL from the configured WebSocket address and fails only
 * when the URL is invalid or no response arrives. postar and revogar then judge the status and
 * attach it to their errors, and tentarSairDeNovo reads it back to decide whether a logout is
 * worth repeating.
 */
#include "agente/rede.hpp"

#include <fmt/format.h>

namespace tavrel::agente {

// Drops a trailing /ws and maps wss to https and ws to http. The second search cannot match a wss
// scheme, because the extra s breaks the pattern. An address with none of these parts comes back
// unchanged.
std::string BaseHTTP(std::string e) {
  if (e.size() >= 3 && e.compare(e.size() - 3, 3, "/ws") == 0)
    e.resize(e.size() - 3);
  if (auto p = e.find("wss://"); p != std::string::npos)
    e.replace(p, 6, "https://");
  if (auto p = e.find("ws://"); p != std::string::npos)
    e.replace(p, 5, "http://");
  return e;
}

std::string textoRespostaInesperada(int status) {
  if (status < 500)
    return fmt::format("Chegou uma resposta inesperada no lugar da do servidor (HTTP {}). Pode "
                       "ser a página de login de um Wi-Fi, um proxy ou um filtro de internet. "
                       "Confira a internet e tente de novo.",
                       status);
  return fmt::format(
      "O servidor não conseguiu responder agora (HTTP {}). Tente de novo em instantes.", status);
}

std::string textoFalhaDeRede(const Erro &erro) {
  const std::string geral =
      "Não foi possível falar com o servidor. Confira a internet deste computador.";
  if (!erro)
    return geral;
  if (erro.e(TipoErro::SemCriptografia))
    return "O endereço do servidor está sem criptografia (use wss://).";
  auto ec = erro.sistema();
  if (erro.e(TipoErro::Certificado) || ec == codigoRede(FalhaRede::TLS))
    return "A conexão segura com o servidor foi interceptada no caminho. Isso acontece com "
           "antivírus que verificam conexões HTTPS, com filtros de internet da rede e com Wi-Fi "
           "que pede login numa página. Libere o Tavrel no antivírus ou no filtro, ou use outra "
           "rede.";
  if (ec == codigoRede(FalhaRede::Resolucao))
    return "Não foi possível encontrar o servidor. Confira a internet deste computador.";
  if (ec == std::errc::connection_refused ||
      (ec.category() == std::system_category() && ec.value() == 10061))
    return "O servidor não está aceitando conexões agora (pode estar reiniciando). Tente de novo "
           "em instantes.";
  if (erro.e(TipoErro::Tempo) || ec == std::errc::timed_out)
    return "O servidor demorou demais para responder. Confira a internet deste computador.";
  return geral;
}

// A response means something answered, so its status decides and erro is ignored. The Bloqueado
// type on 429 matters beyond the text: Executar picks the longer blocked wait from it.
Erro falhaAoConectar(const std::optional<RespostaHTTP> &resposta, const Erro &erro) {
  if (resposta) {
    if (resposta->status == 429)
      return Erro(std::string(TextoBloqueado), TipoErro::Bloqueado);
    return Erro(textoRespostaInesperada(resposta->status));
  }
  return Erro(textoFalhaDeRede(erro));
}

Resultado<RespostaHTTP> chamarAPI(const std::string &servidor, const std::string &caminho,
                                  const std::string &token,
                                  const std::optional<protocolo::Json> &corpo) {
  PedidoHTTP p;
  p.url = BaseHTTP(servidor) + caminho;
  if (!UrlValida(p.url))
    return Erro("Endereço do servidor inválido.");
  if (corpo)
    p.corpo = protocolo::textoJSON(*corpo);
  p.cabecalhos.emplace_back("Content-Type", "application/json");
  if (!token.empty())
    p.cabecalhos.emplace_back("Authorization", "Bearer " + token);
  p.limiteCorpo = 65536;
  auto r = clienteHTTP(std::chrono::seconds(15)).Enviar(p);
  if (!r)
    return Erro(textoFalhaDeRede(r.erro()));
  return r;
}

Erro postar(const std::string &servidor, const std::string &caminho, const std::string &token,
            const protocolo::Json &corpo, protocolo::RespostaLogin &resposta) {
  auto r = chamarAPI(servidor, caminho, token, corpo);
  if (!r)
    return r.erro();
  auto d = protocolo::decodificar<protocolo::RespostaLogin>(r->corpo);
  // The server's own error text comes first, whatever the status, so a 429 that explains itself
  // keeps its explanation.
  if (d && !d->Erro.empty())
    return Erro::http(d->Erro, r->status);
  if (r->status == 429)
    return Erro::http(std::string(TextoBloqueado), 429);
  // Success needs a 2xx and a token. A Wi-Fi login page answering 200 with HTML does not qualify
  // and ends in the unexpected-response text. resposta is written only here.
  if (r->status >= 200 && r->status <= 299 && d && !d->Token.empty()) {
    resposta = std::move(*d);
    return {};
  }
  return Erro::http(textoRespostaInesperada(r->status), r->status);
}

Erro revogar(const std::string &servidor, const std::string &token) {
  auto r = chamarAPI(servidor, "/api/sair", token, std::nullopt);
  if (!r)
    return r.erro();
  // Only 204 counts as revoked; a 200 from a page in between is still an error.
  if (r->status == 204)
    return {};
  return Erro::http(textoRespostaInesperada(r->status), r->status);
}

bool tentarSairDeNovo(const Erro &erro) {
  if (!erro.e(TipoErro::HTTP))
    return true;
  int s = erro.status();
  // A 401 or 404 is final and gives false. 200, 408, 429 and 503 give true, since the server may
  // not have handled the request.
  return s < 400 || s >= 500 || s == 408 || s == 429;
}

} // namespace tavrel::agente

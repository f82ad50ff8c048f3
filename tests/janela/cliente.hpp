// Clientes de teste da ponte: um pedido HTTP cru e uma página WebSocket (Beast), com prazos.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "websocket/ponta_beast.hpp"

namespace tavrel::teste {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using websocket::ErroRede;
using websocket::PontaWS;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct Resposta {
  int status = 0;
  std::string corpo;
  http::fields cabecalhos;
};

// Um pedido HTTP/1.1 cru. Host e Origin só vão quando dados (vazio = sem o cabeçalho).
inline Resposta pedir(int porta, http::verb metodo, const std::string &alvo,
                      const std::string &host, const std::string &origem = "",
                      bool upgrade = false) {
  asio::io_context ioc;
  beast::tcp_stream s(ioc);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(porta)));
  http::request<http::string_body> r{metodo, alvo, 11};
  if (!host.empty())
    r.set(http::field::host, host);
  if (!origem.empty())
    r.set(http::field::origin, origem);
  if (upgrade) {
    r.set(http::field::connection, "Upgrade");
    r.set(http::field::upgrade, "websocket");
    r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    r.set(http::field::sec_websocket_version, "13");
  }
  r.prepare_payload();
  http::write(s, r);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.skip(metodo == http::verb::head);
  boost::system::error_code ec;
  if (upgrade) {
    http::read_header(s, buf, p, ec);
  } else {
    http::read(s, buf, p, ec);
  }
  if (ec)
    return {};
  auto m = p.release();
  return {static_cast<int>(m.result_int()), m.body(), m.base()};
}

// Cliente WebSocket com prazo em cada leitura.
class Pagina {
public:
  Pagina(int porta, const std::string &token, std::string origem = "")
      : host_("127.0.0.1:" + std::to_string(porta)) {
    beast::tcp_stream s(ioc_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(porta)));
    ws_ = PontaWS::Nova(std::move(s));
    ws_->origem(origem.empty() ? "http://" + host_ : origem);
    if (auto ec = rodar(ws_->apertarMao(host_, "/" + token + "/__ws", nullptr), 5s))
      throw boost::system::system_error(*ec);
    // A primeira mensagem é sempre o título atual.
    auto t = ler();
    EXPECT_TRUE(t && (*t)["tipo"] == "titulo");
    if (t)
      titulo = (*t)["texto"];
  }

  void enviar(const std::string &t) { EXPECT_FALSE(rodar(ws_->escrever(t, false), 5s)); }
  void enviarBinario(const std::string &t) { EXPECT_FALSE(rodar(ws_->escrever(t, true), 5s)); }
  int chamar(const std::string &op, json args = json::array()) {
    int id = proximo_++;
    enviar(json{{"tipo", "chamar"}, {"id", id}, {"op", op}, {"args", args}}.dump());
    return id;
  }
  std::optional<json> ler(std::chrono::milliseconds prazo = 5s) {
    std::string texto;
    bool binaria = false;
    if (rodar(ws_->ler(texto, binaria), prazo))
      return std::nullopt;
    return json::parse(texto);
  }
  // A resposta da chamada id. Descarta eventos no meio; as respostas de outras chamadas, que
  // rodam em paralelo e podem chegar antes, ficam guardadas para quem as pedir.
  json resposta(int id) {
    if (auto it = respostas_.find(json(id).dump()); it != respostas_.end()) {
      json r = std::move(it->second);
      respostas_.erase(it);
      return r;
    }
    while (auto m = ler()) {
      if ((*m)["tipo"] != "resposta")
        continue;
      if ((*m)["id"] == id)
        return *m;
      // A chave antes: numa atribuição o lado direito (que move *m) é avaliado primeiro.
      std::string chave = (*m)["id"].dump();
      respostas_[chave] = std::move(*m);
    }
    ADD_FAILURE() << "sem resposta para " << id;
    return {};
  }

  std::string titulo;

private:
  // Roda a operação até o prazo: o erro dela, ou erro no prazo (a conexão cai).
  std::optional<ErroRede> rodar(asio::awaitable<ErroRede> op, std::chrono::milliseconds prazo) {
    auto fim = std::make_shared<std::optional<ErroRede>>();
    asio::co_spawn(ioc_, std::move(op), [fim](std::exception_ptr, ErroRede e) { *fim = e; });
    ioc_.restart();
    ioc_.run_for(prazo);
    if (!*fim) {
      ws_->derrubar();
      ioc_.restart();
      ioc_.run();
      return asio::error::timed_out;
    }
    if (**fim)
      return **fim;
    return std::nullopt;
  }

  asio::io_context ioc_;
  std::unique_ptr<PontaWS> ws_;
  std::string host_;
  int proximo_ = 1;
  std::map<std::string, json> respostas_; // pelo id em JSON; chegaram antes de serem pedidas
};

} // namespace tavrel::teste

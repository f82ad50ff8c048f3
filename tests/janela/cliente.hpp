// Clientes de teste da ponte: um pedido HTTP cru e uma página WebSocket (Beast), com prazos.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrel::teste {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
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
      : ws_(ioc_), host_("127.0.0.1:" + std::to_string(porta)) {
    beast::get_lowest_layer(ws_).connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(porta)));
    if (origem.empty())
      origem = "http://" + host_;
    ws_.set_option(websocket::stream_base::decorator(
        [origem](websocket::request_type &r) { r.set(http::field::origin, origem); }));
    ws_.handshake(host_, "/" + token + "/__ws");
    // A primeira mensagem é sempre o título atual.
    auto t = ler();
    EXPECT_TRUE(t && (*t)["tipo"] == "titulo");
    if (t)
      titulo = (*t)["texto"];
  }

  void enviar(const std::string &t) {
    ws_.text(true);
    ws_.write(asio::buffer(t));
  }
  void enviarBinario(const std::string &t) {
    ws_.binary(true);
    ws_.write(asio::buffer(t));
  }
  int chamar(const std::string &op, json args = json::array()) {
    int id = proximo_++;
    enviar(json{{"tipo", "chamar"}, {"id", id}, {"op", op}, {"args", args}}.dump());
    return id;
  }
  std::optional<json> ler(std::chrono::milliseconds prazo = 5s) {
    beast::flat_buffer b;
    boost::system::error_code ec;
    bool feito = false;
    ws_.async_read(b, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      feito = true;
    });
    ioc_.restart();
    ioc_.run_for(prazo);
    if (!feito) {
      beast::get_lowest_layer(ws_).socket().close();
      ioc_.restart();
      ioc_.run();
      return std::nullopt;
    }
    if (ec)
      return std::nullopt;
    return json::parse(beast::buffers_to_string(b.data()));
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
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string host_;
  int proximo_ = 1;
  std::map<std::string, json> respostas_; // pelo id em JSON; chegaram antes de serem pedidas
};

} // namespace tavrel::teste

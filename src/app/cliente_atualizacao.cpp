/*
 * Makes HTTPS GET requests for the updater, presenting Asio coroutines as blocking calls. Get
 * checks the URL, connects, does the TLS handshake, sends the request and reads the header, then
 * hands over the Resposta that owns the connection, from which the caller pulls the body with Ler.
 * Each network step goes through rodar, which drives the io_context on the calling thread and
 * watches for a stop request. The deadline is set once, before connecting.
 */
#include "app/cliente_atualizacao.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "agente/tls_interno.hpp"

namespace tavrel::app {

namespace {

using namespace agente::interno;
namespace http = boost::beast::http;

Erro cancelado() { return Erro("atualizacao interrompida"); }

class Resposta : public atualizacao::RespostaGet {
public:
  Resposta(std::unique_ptr<ContextoTLS> c, std::stop_token parar)
      : ctx(std::move(c)), fluxo(io.get_executor(), ctx->ssl), parar_(parar) {
    // Beast limits response bodies to 8 MB by default, and a larger program would fail halfway
    // through.
    leitor.body_limit(boost::none);
  }

  int Status() const override { return int(leitor.get().result_int()); }
  std::string TextoStatus() const override {
    return std::to_string(Status()) + " " + std::string(leitor.get().reason());
  }

  // Returns as soon as some bytes arrive, and 0 only when the body is complete. A pass that yields
  // no body bytes goes round again, so that 0 is not mistaken for the end.
  Resultado<std::size_t> Ler(std::span<char> destino) override {
    while (!leitor.is_done()) {
      // Set on every pass, because the parser moves the pointer and reduces the size as it writes.
      leitor.get().body().data = destino.data();
      leitor.get().body().size = destino.size();
      error_code ec = rodar([this]() -> asio::awaitable<error_code> {
        auto [e, n] =
            co_await http::async_read(fluxo, buf, leitor, asio::as_tuple(asio::use_awaitable));
        co_return e;
      });
      // Only says that destino is full, which is the normal outcome while more body remains.
      if (ec == http::error::need_buffer)
        ec = {};
      if (ec)
        return falha(ec);
      // size now holds the space left over: a 4096-byte destination with 1096 left received 3000
      // bytes.
      std::size_t n = destino.size() - leitor.get().body().size;
      if (n > 0)
        return n;
    }
    return std::size_t(0);
  }

  // Roda uma operação até o fim; um pedido de parada cancela o que espera o socket.
  template <class Op> error_code rodar(Op op) {
    std::optional<error_code> fim;
    // The coroutine uses op and fim from this frame, so rodar must not return before fim is set,
    // even after a cancellation.
    asio::co_spawn(io, op(), [&](std::exception_ptr ex, error_code ec) {
      fim = ex ? error_code(asio::error::fault) : ec;
    });
    // The io_context stops when it runs out of work at the end of each operation; without the
    // restart, the next run_for would return at once and the loop would spin.
    io.restart();
    bool cancelou = false;
    while (!fim) {
      // Short slices let a stop request be noticed within about 100 ms even when the network is
      // silent.
      io.run_for(std::chrono::milliseconds(100));
      if (!fim && !cancelou && parar_.stop_requested()) {
        beast::get_lowest_layer(fluxo).cancel();
        cancelou = true;
      }
    }
    return *fim;
  }

  Erro falha(const error_code &ec) const {
    // After a stop request, whatever error the socket gave is reported as the interruption.
    return parar_.stop_requested() ? cancelado() : erroDeRede(ec, ctx.get());
  }

  // Ordem de destruição: o fluxo antes do contexto TLS e do io_context.
  asio::io_context io;
  std::unique_ptr<ContextoTLS> ctx;
  beast::ssl_stream<beast::tcp_stream> fluxo;
  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> leitor;

private:
  std::stop_token parar_;
};

class Cliente : public atualizacao::ClienteGet {
public:
  Cliente(Duracao prazo, std::stop_token parar)
      : base_(agente::clienteHTTP(prazo)), parar_(parar) {}

  Resultado<std::unique_ptr<atualizacao::RespostaGet>> Get(const std::string &url) override {
    auto u = lerUrl(url);
    if (!u)
      return u.erro();
    // O programa novo só vem por canal cifrado, com ou sem certificado fixado.
    if (u->esquema != "https")
      return agente::errSemCriptografia();
    if (parar_.stop_requested())
      return cancelado();
    // Created before connecting because it owns the io_context and the stream; returning early on
    // an error destroys it and closes the connection.
    auto r = std::make_unique<Resposta>(criarContexto(base_), parar_);
    auto &tcp = beast::get_lowest_layer(r->fluxo);
    if (base_.tempoLimite() > Duracao::zero())
      tcp.expires_after(base_.tempoLimite());
    else
      tcp.expires_never();
    const Url &destino = *u;
    if (auto ec = r->rodar([&]() { return conectarTCP(tcp, destino); }))
      return r->falha(ec);
    if (auto ec = r->rodar([&]() { return apertoTLS(r->fluxo, destino, *r->ctx); }))
      return r->falha(ec);
    http::request<http::empty_body> pedido{http::verb::get, destino.alvo, 11};
    pedido.set(http::field::host, destino.cabecalhoHost());
    // Each Get opens its own connection, so there is nothing to keep alive.
    pedido.set(http::field::connection, "close");
    auto ec = r->rodar([&]() -> asio::awaitable<error_code> {
      auto [ew, nw] =
          co_await http::async_write(r->fluxo, pedido, asio::as_tuple(asio::use_awaitable));
      if (ew)
        co_return ew;
      // Body bytes that arrive along with the header stay in buf, where Ler continues. An HTTP
      // error status is not a failure here: the caller finds it in Status.
      auto [eh, nh] = co_await http::async_read_header(r->fluxo, r->buf, r->leitor,
                                                       asio::as_tuple(asio::use_awaitable));
      co_return eh;
    });
    if (ec)
      return r->falha(ec);
    return std::unique_ptr<atualizacao::RespostaGet>(std::move(r));
  }

private:
  agente::ClienteHTTP base_;
  std::stop_token parar_;
};

} // namespace

std::unique_ptr<atualizacao::ClienteGet> clienteAtualizacao(Duracao prazo, std::stop_token parar) {
  return std::make_unique<Cliente>(prazo, parar);
}

} // namespace tavrel::app

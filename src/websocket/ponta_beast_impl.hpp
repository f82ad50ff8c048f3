// Implementação de PontaWS para um tipo de socket; só ponta_tcp.cpp e ponta_tls.cpp incluem.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "websocket/ponta_beast.hpp"

namespace tavrel::websocket::beast_impl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;

// Makes each co_await return the error code as a value in a tuple instead of throwing, which is
// why the methods below unpack [ec].
inline constexpr auto comTupla = asio::as_tuple(asio::use_awaitable);

template <class S> class Ponta final : public PontaWS {
public:
  explicit Ponta(S s) : ws_(std::move(s)) {}

  asio::any_io_executor executor() override { return ws_.get_executor(); }
  // Acts on the tcp_stream at the bottom, under the TLS layer too when S has one.
  void prazo(std::chrono::steady_clock::duration d) override {
    beast::get_lowest_layer(ws_).expires_after(d);
  }
  void semPrazo() override { beast::get_lowest_layer(ws_).expires_never(); }
  void limite(std::size_t bytes) override { ws_.read_message_max(bytes); }
  void fragmentar(bool sim) override { ws_.auto_fragment(sim); }
  void origem(std::string origem) override {
    // The decorator runs when the upgrade request is built, so this must be called before
    // apertarMao. It holds its own copy of the string.
    ws_.set_option(bws::stream_base::decorator(
        [origem](bws::request_type &r) { r.set(beast::http::field::origin, origem); }));
  }
  void temposDeServidor() override {
    ws_.set_option(bws::stream_base::timeout::suggested(beast::role_type::server));
  }
  void ociosidade(std::chrono::seconds ocioso) override {
    auto op = bws::stream_base::timeout::suggested(beast::role_type::server);
    op.idle_timeout = ocioso;
    op.keep_alive_pings = true;
    ws_.set_option(op);
  }

  asio::awaitable<ErroRede> aceitar(const PedidoUpgrade &pedido) override {
    auto [ec] = co_await ws_.async_accept(pedido, comTupla);
    co_return ec;
  }
  asio::awaitable<ErroRede> aceitar() override {
    auto [ec] = co_await ws_.async_accept(comTupla);
    co_return ec;
  }
  asio::awaitable<ErroRede> apertarMao(std::string host, std::string alvo, int *status) override {
    bws::response_type resposta;
    auto [ec] = co_await ws_.async_handshake(resposta, host, alvo, comTupla);
    if (status)
      *status = static_cast<int>(resposta.result_int());
    co_return ec;
  }
  asio::awaitable<ErroRede> ler(std::string &dados, bool &binaria) override {
    auto [ec, n] = co_await ws_.async_read(buf_, comTupla);
    if (!ec) {
      // O flat_buffer é contíguo: a cópia reaproveita a capacidade de dados.
      dados.assign(static_cast<const char *>(buf_.data().data()), buf_.size());
      binaria = ws_.got_binary();
    }
    buf_.consume(buf_.size());
    // Uma mensagem grande não deixa a conexão ociosa com memória presa.
    if (buf_.capacity() > std::size_t{16} * 1024)
      buf_.shrink_to_fit();
    co_return ec;
  }
  asio::awaitable<ErroRede> escrever(std::string_view dados, bool binaria, bool fim) override {
    ws_.binary(binaria);
    auto [ec, n] =
        co_await ws_.async_write_some(fim, asio::buffer(dados.data(), dados.size()), comTupla);
    co_return ec;
  }
  asio::awaitable<ErroRede> fechar(std::uint16_t codigo, std::string_view motivo) override {
    // O motivo cabe em 123 bytes no quadro de fechamento.
    bws::close_reason r(static_cast<bws::close_code>(codigo), motivo.substr(0, 123));
    auto [ec] = co_await ws_.async_close(r, comTupla);
    co_return ec;
  }
  void derrubar() override {
    ErroRede ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }
  bool aberta() const override { return ws_.is_open(); }
  Fechamento recebido() const override {
    const auto &r = ws_.reason();
    return {static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
  }

private:
  bws::stream<S> ws_;
  beast::flat_buffer buf_;
};

} // namespace tavrel::websocket::beast_impl

// Sessão de controle em /ws: lê o "ola" e as mensagens, escreve a fila de cada nó.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "comum/log.hpp"
#include "servidor/rede.hpp"

namespace tavrel::servidor {

namespace websocket = beast::websocket;
using asio::use_awaitable;

namespace {

constexpr std::size_t MaiorMensagem = 8 * 1024 * 1024;
constexpr std::size_t MaiorFila = 256;
constexpr auto PrazoOla = std::chrono::seconds(10);

template <class S>
class ConexaoControle : public Canal, public std::enable_shared_from_this<ConexaoControle<S>> {
public:
  explicit ConexaoControle(S s) : ws_(std::move(s)) {}

  void enviar(std::string texto) override {
    if (encerrando_)
      return;
    if (fila_.size() >= MaiorFila) {
      // Quem não lê não segura memória do servidor: cai e recomeça do estado atual.
      logf("sessao de controle lenta demais: fechando");
      abortar();
      return;
    }
    fila_.push_back(std::move(texto));
    escrever();
  }

  void fechar(std::uint16_t codigo, std::string motivo) override {
    if (encerrando_)
      return;
    encerrando_ = true;
    codigo_ = codigo;
    motivo_ = std::move(motivo);
    escrever();
  }

  void abortar() {
    encerrando_ = true;
    fila_.clear();
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  asio::awaitable<void> executar(PedidoWS pedido, std::string endereco, Servico &sv) {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(ws_).expires_after(PrazoOla);
    ws_.read_message_max(MaiorMensagem);
    ws_.auto_fragment(false);
    boost::system::error_code ec;
    co_await ws_.async_accept(pedido, asio::redirect_error(use_awaitable, ec));
    if (ec)
      co_return;
    pedido = {}; // o pedido de upgrade não fica na memória da sessão

    beast::flat_buffer buf(MaiorMensagem);
    co_await ws_.async_read(buf, asio::redirect_error(use_awaitable, ec));
    if (ec)
      co_return;
    beast::get_lowest_layer(ws_).expires_never();
    auto op = websocket::stream_base::timeout::suggested(beast::role_type::server);
    op.idle_timeout = std::chrono::seconds(sv.op.ocioso);
    op.keep_alive_pings = true;
    ws_.set_option(op);

    if (!ws_.got_text()) {
      fechar(1003, "mensagem binaria na sessao de controle");
      co_return;
    }
    ligacao_ = sv.roteador.ola(self, beast::buffers_to_string(buf.data()), endereco);
    buf.consume(buf.size());
    buf.shrink_to_fit();
    if (ligacao_ == 0) {
      co_await esperarFim(buf);
      co_return;
    }
    while (true) {
      co_await ws_.async_read(buf, asio::redirect_error(use_awaitable, ec));
      if (ec)
        break;
      if (!encerrando_) {
        if (ws_.got_text())
          sv.roteador.mensagem(ligacao_, beast::buffers_to_string(buf.data()));
        else
          fechar(1003, "mensagem binaria na sessao de controle");
      }
      buf.consume(buf.size());
      // Uma mensagem grande não deixa a sessão ociosa com memória presa.
      if (buf.capacity() > 16 * 1024)
        buf.shrink_to_fit();
    }
    if (ec == websocket::error::message_too_big)
      logf("sessao de controle: mensagem maior que 8 MiB recusada");
    encerrando_ = true;
    fila_.clear();
    sv.roteador.saiu(ligacao_);
  }

private:
  // Depois da recusa: lê até o outro lado fechar ou o prazo acabar.
  asio::awaitable<void> esperarFim(beast::flat_buffer &buf) {
    beast::get_lowest_layer(ws_).expires_after(PrazoOla);
    boost::system::error_code ec;
    while (!ec) {
      buf.consume(buf.size());
      co_await ws_.async_read(buf, asio::redirect_error(use_awaitable, ec));
    }
  }

  void escrever() {
    if (escrevendo_)
      return;
    escrevendo_ = true;
    asio::co_spawn(ws_.get_executor(), escritor(this->shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> escritor(std::shared_ptr<ConexaoControle> self) {
    boost::system::error_code ec;
    while (!self->fila_.empty() && !ec) {
      std::string t = std::move(self->fila_.front());
      self->fila_.erase(self->fila_.begin());
      self->ws_.text(true);
      co_await self->ws_.async_write(asio::buffer(t), asio::redirect_error(use_awaitable, ec));
    }
    if (ec) {
      self->abortar();
    } else if (self->encerrando_ && self->ws_.is_open()) {
      websocket::close_reason r(static_cast<websocket::close_code>(self->codigo_), self->motivo_);
      co_await self->ws_.async_close(r, asio::redirect_error(use_awaitable, ec));
    }
    self->escrevendo_ = false;
    if (!self->fila_.empty() && !self->encerrando_)
      self->escrever();
  }

  websocket::stream<S> ws_;
  std::vector<std::string> fila_;
  bool escrevendo_ = false;
  bool encerrando_ = false;
  std::uint16_t codigo_ = 1000;
  std::string motivo_;
  std::uint64_t ligacao_ = 0;
};

template <class S>
asio::awaitable<void> atender(S s, PedidoWS pedido, std::string endereco, Servico &sv) {
  auto c = std::make_shared<ConexaoControle<S>>(std::move(s));
  co_await c->executar(std::move(pedido), std::move(endereco), sv);
}

} // namespace

asio::awaitable<void> atenderControle(FluxoTcp s, PedidoWS pedido, std::string endereco,
                                      Servico &sv) {
  return atender(std::move(s), std::move(pedido), std::move(endereco), sv);
}

asio::awaitable<void> atenderControle(FluxoTls s, PedidoWS pedido, std::string endereco,
                                      Servico &sv) {
  return atender(std::move(s), std::move(pedido), std::move(endereco), sv);
}

} // namespace tavrel::servidor

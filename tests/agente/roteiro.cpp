/*
 * Runs a small HTTP and WebSocket server on one I/O thread, while the test drives it from its own
 * thread with blocking calls. The accept loop starts a coroutine per TCP connection, which reads
 * one request and then either answers it and shuts down sending or becomes a WebSocket connection.
 * That connection's read loop fills queues that the test empties, and the test's writes and closes
 * are posted the other way, onto the I/O thread. A mutex in Impl guards the script settings and
 * the logs both threads touch.
 */
#include "roteiro.hpp"

#include "certificado.hpp"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "websocket/ponta_beast.hpp"

namespace teste {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tavrel::websocket::PontaWS;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

Certificado Certificado::Gerar() {
  Certificado c;
  std::random_device rd;
  // The random suffix keeps servers alive at the same time from sharing, and later deleting, one
  // folder.
  c.pasta = std::filesystem::temp_directory_path() / ("tavrel-cert-" + std::to_string(rd()));
  std::filesystem::create_directories(c.pasta);
  c.cert = c.pasta / "cert.pem";
  c.chave = c.pasta / "chave.pem";
  // Arquivos, para quem os quer por caminho (o openssl s_server dos testes de rede).
  auto gerado = tavrel::teste::GerarCertificado();
  std::ofstream(c.cert, std::ios::binary) << gerado.certPem;
  std::ofstream(c.chave, std::ios::binary) << gerado.chavePem;
  c.digest = gerado.digest;
  return c;
}

namespace {

// Hands values from the I/O thread to a test thread that waits for them. Closing it wakes the
// waiters but keeps what is already queued.
template <class T> class Fila {
public:
  void por(T v) {
    {
      std::lock_guard t(mu_);
      itens_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  void fechar() {
    {
      std::lock_guard t(mu_);
      fechada_ = true;
    }
    cv_.notify_all();
  }
  // Items come before the closed flag: with two items queued and the queue closed, two calls
  // return them and the third returns nullopt without waiting. An open, empty queue returns
  // nullopt after limite.
  std::optional<T> tirar(std::chrono::milliseconds limite) {
    std::unique_lock t(mu_);
    cv_.wait_for(t, limite, [&] { return !itens_.empty() || fechada_; });
    if (itens_.empty())
      return std::nullopt;
    T v = std::move(itens_.front());
    itens_.pop_front();
    return v;
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> itens_;
  bool fechada_ = false;
};

// Conexão WebSocket do lado do servidor: tudo roda na linha de E/S do servidor.
class ConexaoImpl : public ConexaoRoteiro {
public:
  ConexaoImpl(asio::io_context &ioc, std::unique_ptr<PontaWS> ws) : ioc_(ioc), ws_(std::move(ws)) {}

  // Reads until the first error, which also covers a normal close. The close code is queued before
  // recebido_ is closed, so a waiting codigoRecebido gets it. On other errors that queue closes
  // empty and the wait ends early with nullopt.
  asio::awaitable<void> ler_laco() {
    std::string dados;
    bool binaria = false;
    for (;;) {
      auto ec = co_await ws_->ler(dados, binaria);
      if (ec) {
        if (tavrel::websocket::fechadaPeloOutro(ec))
          recebido_.por(ws_->recebido().codigo);
        break;
      }
      mensagens_.por(std::move(dados));
    }
    mensagens_.fechar();
    recebido_.fechar();
    fim_.por(true);
  }

  PontaWS &ws() { return *ws_; }

  std::optional<std::string> ler(std::chrono::milliseconds limite) override {
    return mensagens_.tirar(limite);
  }
  void escrever(const std::string &texto, bool binaria) override {
    // The text is captured by value because rodar may stop waiting while the write is still
    // pending, and the caller's string may be gone by then.
    rodar([this, texto, binaria]() -> asio::awaitable<void> {
      co_await ws_->escrever(texto, binaria);
    });
  }
  void fechar(std::uint16_t codigo) override {
    rodar([this, codigo]() -> asio::awaitable<void> { co_await ws_->fechar(codigo, ""); });
  }
  void derrubar() override {
    // The socket is used on the I/O thread, so the drop is posted there instead of being done from
    // the test thread.
    auto f = asio::post(ioc_, asio::use_future([this] { ws_->derrubar(); }));
    f.wait_for(5s);
  }
  std::optional<std::uint16_t> codigoRecebido(std::chrono::milliseconds limite) override {
    // The queue yields the code once, so it is kept for repeated calls. A nullopt is not kept, and
    // a later call waits again.
    if (!codigo_)
      codigo_ = recebido_.tirar(limite);
    return codigo_;
  }
  bool terminou(std::chrono::milliseconds limite) override {
    if (!terminou_)
      terminou_ = fim_.tirar(limite).value_or(false);
    return terminou_;
  }

private:
  // Blocks the caller until the coroutine ends or 5 s pass. The future is never read, so neither a
  // timeout nor an exception reaches the test. Calling this from the I/O thread, for instance
  // inside an aoPedir function, would stall the very thread that must run the coroutine.
  template <class F> void rodar(F f) {
    asio::co_spawn(ioc_, std::move(f), asio::use_future).wait_for(5s);
  }

  asio::io_context &ioc_;
  std::unique_ptr<PontaWS> ws_;
  Fila<std::string> mensagens_;
  Fila<std::uint16_t> recebido_;
  Fila<bool> fim_;
  std::optional<std::uint16_t> codigo_;
  bool terminou_ = false;
};

} // namespace

struct ServidorRoteiro::Impl {
  // Declared first and so destroyed last, because the acceptor and the connections below depend on
  // it.
  asio::io_context ioc;
  // Keeps run() from returning when no operation is pending; the destructor ends it with stop().
  asio::executor_work_guard<asio::io_context::executor_type> trabalho{ioc.get_executor()};
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor aceitador{ioc};
  bool tls = true;
  mutable std::mutex mu;
  std::function<RespostaRoteiro(const PedidoRecebido &)> aoPedir;
  int recusar = 0;
  std::vector<Relogio::time_point> conexoes;
  std::vector<PedidoRecebido> pedidos;
  std::vector<std::shared_ptr<ConexaoRoteiro>> todas;
  Fila<std::shared_ptr<ConexaoRoteiro>> aceitas;
  std::thread linha;

  template <class S> asio::awaitable<void> atender(S s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return;
    PedidoRecebido p{std::string(req.method_string()), std::string(req.target()), req.body(), {}};
    for (const auto &c : req) {
      std::string nome(c.name_string());
      // Lets tests look up "authorization" however the client spelled it. The unsigned char cast
      // matters because tolower is undefined for negative values.
      for (auto &ch : nome)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      p.cabecalhos[nome] = std::string(c.value());
    }
    int recusa;
    std::function<RespostaRoteiro(const PedidoRecebido &)> f;
    {
      // The request is logged before any answer goes out, so a client that has its response will
      // find it in pedidos(). The function is copied so that it runs without the lock; mu is not
      // recursive, and a function calling recusarWS would otherwise deadlock.
      std::lock_guard t(mu);
      pedidos.push_back(p);
      recusa = recusar;
      f = aoPedir;
    }
    const bool upgrade = tavrel::websocket::ehUpgrade(req);
    if (upgrade && recusa == 0) {
      auto c = std::make_shared<ConexaoImpl>(ioc, PontaWS::Nova(std::move(s)));
      if (co_await c->ws().aceitar(req))
        co_return;
      {
        std::lock_guard t(mu);
        // Keeps the connection alive until the server is destroyed, even if the test drops its
        // pointer while posted work still uses the object.
        todas.push_back(c);
      }
      aceitas.por(c);
      co_await c->ler_laco();
      co_return;
    }
    // An upgrade gets here only when recusa is not 0: after recusarWS(503) it is answered with 503
    // and "recusado". Other requests go to the test's function, which runs on the I/O thread and
    // holds up every connection while it does.
    RespostaRoteiro r = upgrade ? RespostaRoteiro{recusa, "recusado"}
                        : f     ? f(p)
                                : RespostaRoteiro{404, "nada"};
    http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
    res.body() = r.corpo;
    res.set(http::field::connection, "close");
    res.prepare_payload();
    co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
    beast::error_code e;
    beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_send, e);
  }

  asio::awaitable<void> aceitar() {
    while (true) {
      auto [ec, sock] = co_await aceitador.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      {
        std::lock_guard t(mu);
        // Recorded before the TLS handshake, so connections whose handshake fails count too.
        conexoes.push_back(Relogio::now());
      }
      if (!tls) {
        asio::co_spawn(ioc, atender(beast::tcp_stream(std::move(sock))), asio::detached);
        continue;
      }
      // The handshake has its own coroutine, so a slow client does not delay the next accept.
      asio::co_spawn(
          ioc,
          [this, sock = std::move(sock)]() mutable -> asio::awaitable<void> {
            beast::ssl_stream<beast::tcp_stream> s(std::move(sock), ctx);
            auto [eh] = co_await s.async_handshake(ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
            if (eh)
              co_return;
            co_await atender(std::move(s));
          },
          asio::detached);
    }
  }
};

ServidorRoteiro::ServidorRoteiro(bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  if (tls) {
    cert_ = Certificado::Gerar();
    impl_->ctx.use_certificate_chain_file(cert_.cert.string());
    impl_->ctx.use_private_key_file(cert_.chave.string(), ssl::context::pem);
  }
  // Port 0 lets the system pick a free one, read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->aceitador.open(ep.protocol());
  impl_->aceitador.set_option(tcp::acceptor::reuse_address(true));
  impl_->aceitador.bind(ep);
  impl_->aceitador.listen();
  porta_ = impl_->aceitador.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->aceitar(), asio::detached);
  // Started last, once the socket is listening and the accept loop is queued, so nothing else
  // touches Impl during setup.
  impl_->linha = std::thread([this] { impl_->ioc.run(); });
}

ServidorRoteiro::~ServidorRoteiro() {
  // The acceptor is closed on the thread that uses it. After the join no coroutine runs, and the
  // connections can be released while ioc still exists.
  asio::post(impl_->ioc, [this] {
    beast::error_code ec;
    impl_->aceitador.close(ec);
    impl_->ioc.stop();
  });
  impl_->linha.join();
  {
    std::lock_guard t(impl_->mu);
    impl_->todas.clear();
  }
  impl_.reset();
  // The path is empty when the server was built without TLS, as no folder was created.
  if (!cert_.pasta.empty())
    std::filesystem::remove_all(cert_.pasta);
}

std::string ServidorRoteiro::urlWS() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(porta_) + "/ws";
}
std::string ServidorRoteiro::urlBase() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(porta_);
}
void ServidorRoteiro::aoPedir(std::function<RespostaRoteiro(const PedidoRecebido &)> f) {
  std::lock_guard t(impl_->mu);
  impl_->aoPedir = std::move(f);
}
void ServidorRoteiro::recusarWS(int status) {
  std::lock_guard t(impl_->mu);
  impl_->recusar = status;
}
std::shared_ptr<ConexaoRoteiro> ServidorRoteiro::aceitar(std::chrono::milliseconds limite) {
  // Connections come out in the order their upgrades completed; nullptr means none arrived in
  // time.
  return impl_->aceitas.tirar(limite).value_or(nullptr);
}
std::vector<Relogio::time_point> ServidorRoteiro::conexoes() const {
  std::lock_guard t(impl_->mu);
  return impl_->conexoes;
}
std::vector<PedidoRecebido> ServidorRoteiro::pedidos() const {
  std::lock_guard t(impl_->mu);
  return impl_->pedidos;
}

} // namespace teste

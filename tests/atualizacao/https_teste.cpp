/*
 * Runs a TLS server on loopback and provides a client that reads response bodies piece by piece.
 * One thread runs the accept loop and serves each connection to its end before accepting another,
 * while tests change routes and read the request count under the same mutex. On the client side,
 * Get connects, sends the request and stops after the response header; the object it returns keeps
 * the connection open, and Ler pulls the body from it on demand.
 */
#include "https_teste.hpp"

#include "certificado.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tavrel::teste {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct ServidorHTTPS::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  // Port 0 lets the system choose a free port, so tests running in parallel do not compete for
  // one.
  tcp::acceptor aceitador{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::mutex mu;
  std::map<std::string, Rota> rotas;
  // Reads back the chosen port; this initializer relies on aceitador being declared earlier.
  unsigned short porta = aceitador.local_endpoint().port();
  int pedidos = 0; // guardado por mu
  std::string digest;
  std::thread fio;

  // Each accept queues the next one once the connection is served. Without that, io.run() would
  // run out of work and the thread would end after one request.
  void aceitar() {
    aceitador.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec)
        return;
      atender(std::move(s));
      aceitar();
    });
  }

  // Um pedido por conexão, atendido de forma síncrona: basta para os testes.
  void atender(tcp::socket s) {
    boost::system::error_code ec;
    // The stream owns the socket, so every early return below also closes the connection.
    ssl::stream<tcp::socket> fluxo(std::move(s), tls);
    fluxo.handshake(ssl::stream_base::server, ec);
    if (ec)
      return;
    boost::beast::flat_buffer buf;
    http::request<http::empty_body> pedido;
    http::read(fluxo, buf, pedido, ec);
    if (ec)
      return;
    // Answer for a path that no test has defined.
    Rota rota{404, "nao encontrado", false};
    {
      // The lock covers only the count and the copy of the route, so a slow client does not hold
      // up definir or pedidos. Counting here leaves out failed handshakes and unreadable requests.
      std::lock_guard trava(mu);
      ++pedidos;
      auto it = rotas.find(std::string(pedido.target()));
      if (it != rotas.end())
        rota = it->second;
    }
    // The header is written by hand so that the length can disagree with the data: a body of 10
    // bytes announces 10 and sends 5.
    if (rota.cortar) {
      std::string cabecalho =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(rota.corpo.size()) + "\r\n\r\n" +
          rota.corpo.substr(0, rota.corpo.size() / 2);
      asio::write(fluxo, asio::buffer(cabecalho), ec);
      fluxo.next_layer().close(ec); // sem close_notify: o cliente vê o corpo incompleto
      return;
    }
    http::response<http::string_body> resposta{http::int_to_status(unsigned(rota.status)), 11};
    resposta.body() = rota.corpo;
    // Sets Content-Length from the body, which tells the client where the response ends.
    resposta.prepare_payload();
    http::write(fluxo, resposta, ec);
    fluxo.shutdown(ec);
  }
};

// The certificate and key are loaded before the first handshake can happen, and the accept is
// queued before the thread starts, because io.run() returns at once when there is no work.
ServidorHTTPS::ServidorHTTPS() : impl_(std::make_unique<Impl>()) {
  auto c = GerarCertificado();
  impl_->digest = c.digest;
  impl_->tls.use_certificate(asio::buffer(c.certPem), ssl::context::pem);
  impl_->tls.use_private_key(asio::buffer(c.chavePem), ssl::context::pem);
  impl_->aceitar();
  impl_->fio = std::thread([this] { impl_->io.run(); });
}

// The join waits for a connection still being served, so the thread is finished before impl_ is
// destroyed.
ServidorHTTPS::~ServidorHTTPS() {
  impl_->io.stop();
  impl_->fio.join();
}

std::string ServidorHTTPS::base() const {
  return "https://127.0.0.1:" + std::to_string(impl_->porta);
}

int ServidorHTTPS::pedidos() const {
  std::lock_guard trava(impl_->mu);
  return impl_->pedidos;
}

std::string ServidorHTTPS::digest() const { return impl_->digest; }

void ServidorHTTPS::definir(const std::string &caminho, Rota rota) {
  std::lock_guard trava(impl_->mu);
  impl_->rotas[caminho] = std::move(rota);
}

namespace {

// An open response. fluxo refers to io and tls, so they are declared first and destroyed last. buf
// may already hold the start of the body after the header is read, so Get and Ler must share it.
class RespostaTeste : public atualizacao::RespostaGet {
public:
  asio::io_context io;
  ssl::context tls{ssl::context::tls_client};
  ssl::stream<tcp::socket> fluxo{io, tls};
  boost::beast::flat_buffer buf;
  http::response_parser<http::buffer_body> leitor;

  int Status() const override { return int(leitor.get().result_int()); }
  std::string TextoStatus() const override {
    return std::to_string(Status()) + " " + std::string(leitor.get().reason());
  }
  // Points the parser at the caller's memory and returns as soon as some bytes arrive; 0 means the
  // body is complete. A connection cut before the announced length comes back as an error, not as
  // the end.
  Resultado<std::size_t> Ler(std::span<char> destino) override {
    while (!leitor.is_done()) {
      leitor.get().body().data = destino.data();
      leitor.get().body().size = destino.size();
      boost::system::error_code ec;
      http::read(fluxo, buf, leitor, ec);
      // need_buffer only says that destino is full while more body remains, so it is not a
      // failure.
      if (ec == http::error::need_buffer)
        ec = {};
      if (ec)
        return Erro("leitura do corpo: " + ec.message());
      // The parser leaves the unused space in size: with 100 bytes offered and 40 left, 60 were
      // read. When nothing was read, the loop tries again.
      std::size_t n = destino.size() - leitor.get().body().size;
      if (n > 0)
        return n;
    }
    return std::size_t(0);
  }
};

} // namespace

Resultado<std::unique_ptr<atualizacao::RespostaGet>> ClienteTeste::Get(const std::string &url) {
  // Só https://host:porta/caminho, que é o que os testes usam.
  const std::string prefixo = "https://";
  if (url.rfind(prefixo, 0) != 0)
    return Erro("endereco sem https recusado: " + url);
  auto barra = url.find('/', prefixo.size());
  std::string hostPorta = url.substr(prefixo.size(), barra - prefixo.size());
  std::string caminho = barra == std::string::npos ? "/" : url.substr(barra);
  auto doisPontos = hostPorta.rfind(':');
  auto r = std::make_unique<RespostaTeste>();
  r->fluxo.set_verify_mode(
      ssl::verify_none); // só o teste; o cliente do programa fixa o certificado
  r->leitor.body_limit(boost::none);
  boost::system::error_code ec;
  tcp::resolver resolvedor(r->io);
  // From here on each step runs only if ec is still clear, so the first failure is the one
  // reported at the end.
  auto destinos =
      resolvedor.resolve(hostPorta.substr(0, doisPontos), hostPorta.substr(doisPontos + 1), ec);
  if (!ec)
    asio::connect(r->fluxo.next_layer(), destinos, ec);
  if (!ec)
    r->fluxo.handshake(ssl::stream_base::client, ec);
  http::request<http::empty_body> pedido{http::verb::get, caminho, 11};
  pedido.set(http::field::host, hostPorta);
  if (!ec)
    http::write(r->fluxo, pedido, ec);
  // Stops after the header, so the status can be examined before any of the body is requested.
  if (!ec)
    http::read_header(r->fluxo, r->buf, r->leitor, ec);
  if (ec)
    return Erro("GET " + url + ": " + ec.message());
  return std::unique_ptr<atualizacao::RespostaGet>(std::move(r));
}

} // namespace tavrel::teste

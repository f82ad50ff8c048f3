// Ouvintes TLS e de desenvolvimento, leitura dos pedidos HTTP, API e entrega aos WebSockets.
#include <csignal>
#include <fstream>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "comum/arquivo.hpp"
#include "comum/log.hpp"
#include "servidor/barramento_postgres.hpp"
#include "servidor/bloqueio.hpp"
#include "servidor/cripto.hpp"
#include "servidor/rede.hpp"
#include "websocket/ponta_beast.hpp"

namespace tavrel::servidor {

namespace ssl = asio::ssl;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// The deadline is absolute once armed: in atenderHTTP one period covers the header and the body
// together, and each response gets a new one.
constexpr auto PrazoHTTP = std::chrono::seconds(30);
constexpr std::size_t LimiteCabecalho = 16 * 1024;

// Deadlines and the raw socket belong to the TCP stream, which sits under TLS in one case and is
// the stream itself in the other.
template <class S> FluxoTcp &baixo(S &s) { return beast::get_lowest_layer(s); }

// Depois de uma recusa: fecha o envio e descarta o que ainda chega por um instante, para o
// cliente conseguir ler a resposta em vez de um reset da conexão.
template <class S> asio::awaitable<void> despedir(S &s) {
  // Works below TLS, so no TLS close message is sent. The two seconds are armed once, outside the
  // loop, and cover the whole drain; 64 MiB is the other bound. If the shutdown fails, nothing is
  // read.
  auto &t = baixo(s);
  boost::system::error_code ec;
  t.socket().shutdown(tcp::socket::shutdown_send, ec);
  t.expires_after(std::chrono::seconds(2));
  std::vector<char> lixo(16 * 1024);
  std::size_t total = 0;
  while (!ec && total < (64u << 20))
    total +=
        co_await t.async_read_some(asio::buffer(lixo), asio::redirect_error(use_awaitable, ec));
}

// Adds a newline to the text. When manter is false the connection has been shut down for sending
// by the time this returns, so the caller must stop using it.
template <class S>
asio::awaitable<void> responderTexto(S &s, unsigned versao, http::status st, std::string corpo,
                                     bool manter = false) {
  http::response<http::string_body> r{st, versao};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body() = std::move(corpo) + "\n";
  r.keep_alive(manter);
  r.prepare_payload();
  baixo(s).expires_after(PrazoHTTP);
  boost::system::error_code ec;
  co_await http::async_write(s, r, asio::redirect_error(use_awaitable, ec));
  if (!manter && !ec)
    co_await despedir(s);
}

// Um pedido HTTP comum: a API roda no pool (scrypt e disco não seguram a rede).
template <class S>
asio::awaitable<bool> atenderAPI(S &s, PedidoHTTP pedido, unsigned versao, bool manter,
                                 Servico &sv) {
  // The lambda captures pedido by reference, which holds because this coroutine stays suspended,
  // with its frame alive, until the pool finishes. It then resumes on the connection's own
  // executor. The pool has two threads, so two calls to tratar can run at the same time.
  RespostaHTTP r = co_await asio::co_spawn(
      sv.pool, [&]() -> asio::awaitable<RespostaHTTP> { co_return sv.api.tratar(pedido); },
      use_awaitable);
  boost::system::error_code ec;
  // Armed only now, so time spent in the pool does not eat into the time for sending.
  baixo(s).expires_after(PrazoHTTP);
  // A file path takes precedence: status and corpo are ignored and the answer is 200, or 404 if
  // the file can't be opened.
  if (!r.arquivo.empty()) {
    http::response<http::file_body> f{http::status::ok, versao};
    f.body().open(r.arquivo.c_str(), beast::file_mode::scan, ec);
    if (ec) {
      co_await responderTexto(s, versao, http::status::not_found, "nao encontrado", manter);
      co_return manter;
    }
    f.set(http::field::content_type, r.tipo);
    f.keep_alive(manter);
    f.prepare_payload();
    // Arquivos grandes saem em pedaços; o prazo vale para cada escrita, não para o todo.
    http::response_serializer<http::file_body> sr{f};
    while (!ec && !sr.is_done()) {
      baixo(s).expires_after(PrazoHTTP);
      co_await http::async_write_some(s, sr, asio::redirect_error(use_awaitable, ec));
    }
    co_return !ec && manter;
  }
  http::response<http::string_body> res{static_cast<http::status>(r.status), versao};
  // A 204 response must not carry a body, so the type and text are left out.
  if (r.status != 204) {
    res.set(http::field::content_type, r.tipo);
    res.body() = std::move(r.corpo);
  }
  res.keep_alive(manter);
  res.prepare_payload();
  co_await http::async_write(s, res, asio::redirect_error(use_awaitable, ec));
  // False tells atenderHTTP to stop reading requests from this connection.
  co_return !ec && manter;
}

// Lê pedidos de uma conexão (TLS já negociado) até fechar ou virar WebSocket.
template <class S> asio::awaitable<void> atenderHTTP(S s, std::string endereco, Servico &sv) {
  // Lives outside the loop because a read may already bring in the start of the next request,
  // which the next turn must find here.
  beast::flat_buffer buf;
  while (true) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> p;
    p.header_limit(LimiteCabecalho);
    p.body_limit(boost::none); // o limite de verdade depende do caminho, visto depois
    boost::system::error_code ec;
    baixo(s).expires_after(PrazoHTTP);
    co_await http::async_read_header(s, buf, p, asio::redirect_error(use_awaitable, ec));
    // Only a malformed or oversized header gets an answer. On a timeout or a closed connection the
    // coroutine just ends. The reply uses version 11 (HTTP/1.1), as the request's own version may
    // not have been read.
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::bad_target ||
          ec == http::error::bad_method || ec == http::error::bad_field ||
          ec == http::error::bad_value || ec == http::error::bad_version)
        co_await responderTexto(s, 11, http::status::bad_request, "pedido invalido");
      co_return;
    }
    auto &h = p.get();
    // h points into the parser, and release() below moves the message out. Whatever is needed
    // afterwards, such as the version and target, is copied here.
    const unsigned versao = h.version();
    std::string alvo(h.target());
    std::string caminho = alvo.substr(0, alvo.find('?'));
    const bool upgrade = websocket::ehUpgrade(h);

    // An upgrade request may carry no body at all, so its limit is zero.
    std::size_t limite = upgrade ? 0 : sv.api.limiteCorpo(caminho);
    // Refuses on the declared length, before the client is told to go on and send the body. A
    // chunked body declares no length and is caught later by the parser's body_limit.
    if (p.content_length() && *p.content_length() > limite) {
      co_await responderTexto(s, versao, http::status::payload_too_large, "corpo grande demais");
      co_return;
    }
    // The client is holding the body back until it gets this interim answer; without it the read
    // below could wait until the deadline.
    if (h[http::field::expect] == "100-continue") {
      http::response<http::empty_body> c{http::status::continue_, versao};
      co_await http::async_write(s, c, asio::redirect_error(use_awaitable, ec));
      if (ec)
        co_return;
    }
    p.body_limit(limite);
    co_await http::async_read(s, buf, p, asio::redirect_error(use_awaitable, ec));
    if (ec == http::error::body_limit) {
      co_await responderTexto(s, versao, http::status::payload_too_large, "corpo grande demais");
      co_return;
    }
    if (ec) {
      co_await responderTexto(s, versao, http::status::bad_request, "pedido invalido");
      co_return;
    }
    PedidoWS pedido = p.release();
    if (upgrade) {
      // O WebSocket vive muito: o buffer de leitura do HTTP não fica preso a ele.
      buf.clear();
      buf.shrink_to_fit();
    }

    // Routing starts here and the order matters: the known upgrade paths come first, then other
    // upgrades are refused, and what is left goes to the API.
    if (!upgrade && caminho == "/saude") {
      // Para o balanceador: durante a parada esta instância sai da roda.
      if (sv.saindo) {
        co_await responderTexto(s, versao, http::status::service_unavailable, "encerrando");
        co_return;
      }
      co_await responderTexto(s, versao, http::status::ok, "ok", pedido.keep_alive());
      if (!pedido.keep_alive())
        co_return;
      continue;
    }
    if (upgrade && caminho == "/ws") {
      // Without this, the 30-second HTTP deadline would still apply to the WebSocket. It must run
      // before the stream is moved away, after which s can no longer be used here.
      baixo(s).expires_never();
      co_await atenderControle(std::move(s), std::move(pedido), endereco, sv);
      co_return;
    }
    if (upgrade && caminho == "/tunel") {
      auto q = alvo.find('?');
      // The view points into alvo, which lives in this coroutine's frame. For "/tunel?sessao=..."
      // q is 6 and the query starts at 7; without a '?' an empty query is parsed.
      auto c = lerConsultaTunel(q == std::string::npos ? std::string_view()
                                                       : std::string_view(alvo).substr(q + 1));
      if (!c) {
        co_await responderTexto(s, versao, http::status::bad_request,
                                "tunel recusado: " + c.erro().texto());
        co_return;
      }
      // Checked before the WebSocket handshake, so the refusal can still be an ordinary HTTP
      // response.
      if (!sv.roteador.sessaoViva(c->sessao)) {
        co_await responderTexto(s, versao, http::status::not_found,
                                "tunel recusado: sessao desconhecida ou encerrada");
        co_return;
      }
      baixo(s).expires_never();
      co_await sv.tuneis.atender(std::move(s), std::move(pedido), std::move(*c));
      co_return;
    }
    if (upgrade) {
      co_await responderTexto(s, versao, http::status::not_found, "nao encontrado");
      co_return;
    }
    PedidoHTTP ph;
    ph.metodo = std::string(pedido.method_string());
    ph.alvo = alvo;
    ph.autorizacao = std::string(pedido[http::field::authorization]);
    ph.no = std::string(pedido["X-No"]);
    // Only the body is moved out; the headers stay in pedido, so keep_alive() below still works.
    ph.corpo = std::move(pedido.body());
    ph.endereco = endereco;
    if (!co_await atenderAPI(s, std::move(ph), versao, pedido.keep_alive(), sv))
      co_return;
  }
}

asio::awaitable<void> conexaoTls(tcp::socket sock, ssl::context &ctx, Servico &sv) {
  // Read before the socket is moved into the stream. This overload throws if the peer has already
  // gone, and the handler in aceitar logs it.
  std::string endereco = sock.remote_endpoint().address().to_string();
  FluxoTls s(FluxoTcp(std::move(sock)), ctx);
  // The handshake has its own shorter deadline; atenderHTTP replaces it when it starts reading.
  baixo(s).expires_after(std::chrono::seconds(15));
  boost::system::error_code ec;
  co_await s.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec)
    co_return;
  co_await atenderHTTP(std::move(s), std::move(endereco), sv);
}

asio::awaitable<void> conexaoTcp(tcp::socket sock, Servico &sv) {
  std::string endereco = sock.remote_endpoint().address().to_string();
  co_await atenderHTTP(FluxoTcp(std::move(sock)), std::move(endereco), sv);
}

// One accept loop per listener; a null ctx means plain TCP. It ends when parar closes the acceptor
// and the pending accept is aborted.
asio::awaitable<void> aceitar(tcp::acceptor &a, ssl::context *ctx, Servico &sv) {
  while (true) {
    boost::system::error_code ec;
    tcp::socket sock = co_await a.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted)
      co_return;
    if (ec) {
      // Falta de descritores e afins: espera um pouco em vez de girar em falso.
      asio::steady_timer t(a.get_executor(), std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    if (!sock.is_open())
      continue;
    boost::system::error_code ep;
    // Drops a peer that disconnected while waiting in the queue, since the connection coroutines
    // ask for the address with the throwing overload.
    sock.remote_endpoint(ep);
    if (ep)
      continue;
    auto coro = ctx ? conexaoTls(std::move(sock), *ctx, sv) : conexaoTcp(std::move(sock), sv);
    // Each connection runs on its own, so an exception ends that connection with a log line while
    // the loop goes on accepting.
    asio::co_spawn(a.get_executor(), std::move(coro), [](std::exception_ptr e) {
      if (e)
        try {
          std::rethrow_exception(e);
        } catch (const std::exception &x) {
          logf("conexao terminou com excecao: {}", x.what());
        }
    });
  }
}

// Splits at the last colon so that IPv6 works: "[::1]:8443" gives host "::1" and port 8443.
// ":8443" listens on 0.0.0.0. Host names are not resolved, only literal addresses. Port 0 is
// accepted and lets the system choose.
Resultado<tcp::endpoint> endereco(const std::string &texto) {
  auto dp = texto.rfind(':');
  if (dp == std::string::npos)
    return Erro("endereco sem porta: " + texto);
  std::string host = texto.substr(0, dp);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec)
    return Erro("endereco invalido: " + texto);
  unsigned porta = 0;
  try {
    porta = std::stoul(texto.substr(dp + 1));
  } catch (...) {
    return Erro("porta invalida: " + texto);
  }
  if (porta > 65535)
    return Erro("porta invalida: " + texto);
  return tcp::endpoint(ip, static_cast<unsigned short>(porta));
}

// Each step runs only if the previous one succeeded, so ec keeps the first failure. An empty Erro
// means success, which is why callers test it with if.
Erro abrir(tcp::acceptor &a, const std::string &texto) {
  auto ep = endereco(texto);
  if (!ep)
    return ep.erro();
  boost::system::error_code ec;
  a.open(ep->protocol(), ec);
  // Must come before bind: it lets a restarted server take the port while old connections are
  // still in TIME_WAIT.
  if (!ec)
    a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec)
    a.bind(*ep, ec);
  if (!ec)
    a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Erro("nao foi possivel escutar em " + texto + ": " + ec.message());
  return {};
}

// Waits first, so f does not run at the start. The next wait is armed after f returns, so calls
// never overlap. f runs on the network thread and holds up all connections while it works.
asio::awaitable<void> periodico(asio::io_context &ioc, std::chrono::milliseconds intervalo,
                                std::function<void()> f) {
  asio::steady_timer t(ioc);
  while (true) {
    t.expires_after(intervalo);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec)
      co_return;
    f();
  }
}

// Parada: deixa de aceitar, fecha as sessões de controle (os agentes voltam logo, por outra
// instância ou depois do reinício) e dá aos túneis abertos até --drenar segundos para acabar;
// os que sobram caem e o fluxo retomável deles rediscam. Um segundo sinal para na hora.
asio::awaitable<void> parar(asio::signal_set &sinais, Servico &sv,
                            std::vector<tcp::acceptor *> ouvintes) {
  boost::system::error_code ec;
  co_await sinais.async_wait(asio::redirect_error(use_awaitable, ec));
  if (ec)
    co_return;
  // Set before anything is closed, so connections that are still open get 503 from /saude.
  sv.saindo = true;
  // Closing a listener that was never opened does nothing, so both can be listed whatever the
  // options.
  for (auto *a : ouvintes)
    a->close(ec);
  logf("encerrando: sessoes de controle fechadas, {} tuneis com ate {} s para acabar",
       sv.tuneis.pares(), sv.op.drenar);
  sv.roteador.parar();
  // The signal set is free again after the first wait, so the second signal is caught here while
  // the loop below is draining.
  sinais.async_wait([&sv](auto e, int) {
    if (!e) {
      logf("segundo sinal: parando na hora");
      sv.ioc.stop();
    }
  });
  // With drenar at 0 the loop never waits. Otherwise the count is polled every 100 ms, and the
  // stop comes as soon as no tunnel is left.
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(sv.op.drenar);
  asio::steady_timer t(sv.ioc);
  while (sv.tuneis.pares() > 0 && std::chrono::steady_clock::now() < limite) {
    t.expires_after(std::chrono::milliseconds(100));
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  if (sv.tuneis.pares() > 0)
    logf("encerrando com {} tuneis ainda abertos", sv.tuneis.pares());
  // Makes run() return in executar even though the accept, timer and connection coroutines may
  // still be pending.
  sv.ioc.stop();
}

} // namespace

// Builds the services, opens the listeners and then blocks in run() until parar stops it. The
// coroutines hold references to locals of this function, so nothing may start running on ioc
// before they are all built. Startup failures are returned before any request is handled.
Erro executar(const Opcoes &op) {
  if (op.certificado.empty() && op.devSemTls.empty())
    return Erro("informe --certificado e --chave (ou --dev-sem-tls para desenvolvimento)");
  if (!op.instancia.empty() && !noValido(op.instancia))
    return Erro("instancia invalida (1 a 64 de A-Z, a-z, 0-9, _ e -): " + op.instancia);
  auto banco = Banco::abrir(op.banco);
  if (!banco)
    return banco.erro();
  Bloqueio bloqueio(op.maxTentativas, std::chrono::seconds(op.segundosBloqueio));

  // Only this thread calls run(), so the coroutines on ioc never execute at the same time. The API
  // pool is the exception: its two threads work alongside it.
  asio::io_context ioc(1);
  asio::thread_pool pool(2);
  Central central(**banco, bloqueio, op.renovacoes);
  // Without a configured name, each start gets a new random identity of 16 hex digits.
  const std::string instancia = op.instancia.empty() ? aleatorioHex(8) : op.instancia;
  // No PostgreSQL outras instâncias podem dividir o banco: as contas têm lar e as mensagens
  // entre elas passam pelo barramento. No SQLite (um arquivo, uma máquina) a instância é o lar
  // de todas.
  std::unique_ptr<Barramento> barramento;
  if (Banco::compartilhado(op.banco)) {
    auto b = BarramentoPostgres::abrir(op.banco, instancia, ioc.get_executor());
    if (!b)
      return b.erro();
    barramento = std::move(*b);
  }
  // With SQLite the bus pointer is null.
  Roteador roteador(**banco, bloqueio, central, barramento.get(), instancia);
  Api api(**banco, bloqueio, op);
  Tuneis tuneis(roteador, std::chrono::seconds(op.esperaTunel), std::chrono::seconds(op.ocioso));
  // The router and the tunnels need each other: Tuneis takes the router in its constructor, so the
  // way back can only be connected here, once both exist.
  roteador.aoEncerrarSessao = [&](const std::string &s) { tuneis.encerrarSessao(s); };
  Servico sv{ioc, pool, op, roteador, api, tuneis};
  logf("instancia {}", roteador.instancia());

  ssl::context ctx(ssl::context::tls_server);
  tcp::acceptor tls(ioc), dev(ioc);
  std::string anuncio;
  if (!op.certificado.empty()) {
    boost::system::error_code ec;
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
    // Conexões ociosas não guardam os buffers do TLS: memória por sessão pequena.
    SSL_CTX_set_mode(ctx.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    // The certificate is loaded before the key, so that OpenSSL can reject a key that does not
    // match it.
    ctx.use_certificate_chain_file(op.certificado, ec);
    if (!ec)
      ctx.use_private_key_file(op.chave, ssl::context::pem, ec);
    if (ec)
      return Erro("certificado ou chave invalidos: " + ec.message());
    if (auto e = abrir(tls, op.escutar))
      return e;
    // The digest is only for the log; a failure prints "?" and does not prevent startup.
    auto d = digestCertificado(op.certificado);
    logf("escutando em {} (TLS 1.3, certificado {})", op.escutar, d ? *d : "?");
    // Asks the socket for the port instead of reusing the option, so a port of 0 is announced as
    // the one actually assigned. The text has one line per listener, such as "tls 8443".
    anuncio += "tls " + std::to_string(tls.local_endpoint().port()) + "\n";
    // Only queues the loop, which starts with run(). Until then the system holds incoming
    // connections in the listen queue.
    asio::co_spawn(ioc, aceitar(tls, &ctx, sv), asio::detached);
  }
  if (!op.devSemTls.empty()) {
    if (auto e = abrir(dev, op.devSemTls))
      return e;
    logf("ATENCAO: escutando SEM criptografia em {} (so para desenvolvimento)", op.devSemTls);
    anuncio += "ws " + std::to_string(dev.local_endpoint().port()) + "\n";
    asio::co_spawn(ioc, aceitar(dev, nullptr, sv), asio::detached);
  }
  // Written after both listeners are open, so whoever reads the file can already connect to the
  // ports in it.
  if (!op.anunciar.empty())
    if (auto e = gravarAtomico(op.anunciar, anuncio))
      return e;

  asio::co_spawn(ioc, periodico(ioc, std::chrono::milliseconds(250), [&] { central.vencer(); }),
                 asio::detached);
  // Called once directly because periodico waits a full interval before its first call.
  roteador.manter();
  constexpr auto Intervalo = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(Roteador::IntervaloNs));
  asio::co_spawn(ioc,
                 periodico(ioc, Intervalo,
                           [&] {
                             roteador.manter();
                             central.sincronizar();
                           }),
                 asio::detached);
  asio::signal_set sinais(ioc, SIGINT, SIGTERM);
  asio::co_spawn(ioc, parar(sinais, sv, {&tls, &dev}), asio::detached);
  // Writing to a socket the peer has closed then returns an error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  ioc.run();
  // Lets API calls already running in the pool finish before the database and the other objects
  // they use are destroyed.
  pool.join();
  return {};
}

} // namespace tavrel::servidor

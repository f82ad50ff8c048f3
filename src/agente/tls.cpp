#include "agente/tls.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "agente/tls_interno.hpp"
#include "comum/sincronia.hpp"
#include "comum/tarefas.hpp"
#include "comum/texto.hpp"
#include "tavrel/construcao.hpp"

namespace tavrel::agente {

namespace http = boost::beast::http;
using namespace interno;

Erro errSemCriptografia() {
  return Erro(std::string(TextoSemCriptografia), TipoErro::SemCriptografia);
}
Erro errCertificado() { return Erro(std::string(TextoCertificado), TipoErro::Certificado); }

namespace {

// Gives FalhaRede values a std::error_code identity, so the cause of a failure can be told by code
// instead of by its text.
class CategoriaRede : public std::error_category {
public:
  const char *name() const noexcept override { return "tavrel.rede"; }
  std::string message(int c) const override {
    switch (static_cast<FalhaRede>(c)) {
    case FalhaRede::Resolucao:
      return "falha ao resolver o nome do servidor";
    case FalhaRede::TLS:
      return "falha de TLS";
    }
    return "falha de rede";
  }
};

std::mutex muDigest;
// Absent means the build's digest applies. An injected empty string still counts as injected, so
// clients created after it are not pinned.
std::optional<std::string> digestInjetado;

// Conferência que substitui a verificação comum: só o SHA-256 do DER do certificado folha.
int conferirFixado(X509_STORE_CTX *x, void *arg) {
  // arg is the raw pointer that criarContexto registered; the verdict is left in its flags because
  // the handshake itself reports just a generic TLS failure.
  auto *c = static_cast<ContextoTLS *>(arg);
  X509 *folha = X509_STORE_CTX_get0_cert(x);
  if (!folha) {
    c->semCertificado = true;
    return 0;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The size test must come first: std::equal reads 32 bytes from digest, and a digest that failed
  // to decode is empty. Such a digest therefore rejects the certificate instead of reading past
  // the string.
  if (c->digest.size() != 32 || X509_digest(folha, EVP_sha256(), md, &n) != 1 || n != 32 ||
      !std::equal(md, md + 32, reinterpret_cast<const unsigned char *>(c->digest.data()))) {
    c->naoConfere = true;
    X509_STORE_CTX_set_error(x, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  return 1;
}

// Lets the coroutines return failure and success in one value; resposta is meaningful only when
// erro is empty.
struct Saida {
  Erro erro;
  RespostaHTTP resposta;
};

template <class S>
asio::awaitable<Saida> trocar(S &s, const Url &u, const PedidoHTTP &p, const ContextoTLS *c) {
  // as_tuple makes failures arrive as error codes instead of exceptions, so they can pass through
  // erroDeRede together with c, which is null on a plain connection.
  auto comTupla = asio::as_tuple(asio::use_awaitable);
  http::request<http::string_body> req{http::string_to_verb(p.metodo), u.alvo, 11};
  req.set(http::field::host, u.cabecalhoHost());
  req.set(http::field::connection, "close");
  // set replaces a field of the same name, so a caller's header overrides Host or Connection
  // above, and of two equal names in cabecalhos the last one wins.
  for (const auto &[nome, valor] : p.cabecalhos)
    req.set(nome, valor);
  req.body() = p.corpo;
  // Must follow the body assignment, since it derives Content-Length from the body's size.
  req.prepare_payload();
  auto [ew, nw] = co_await http::async_write(s, req, comTupla);
  if (ew)
    co_return Saida{erroDeRede(ew, c), {}};

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  // Beast's own body limit would turn a long response into an error; the loop below applies
  // limiteCorpo by cutting instead.
  parser.body_limit(boost::none);
  auto [eh, nh] = co_await http::async_read_header(s, buf, parser, comTupla);
  if (eh)
    co_return Saida{erroDeRede(eh, c), {}};
  RespostaHTTP r;
  r.status = static_cast<int>(parser.get().result_int());
  std::string pedaco(16384, '\0');
  // Each pass offers a 16384-byte piece, and Beast leaves in size the bytes it did not use: 15384
  // left over means 1000 were read. A full piece is reported as need_buffer, which is no failure
  // here. The limit is tested between pieces, so the body can overshoot: with a limit of 20000,
  // two full pieces give 32768 bytes, later cut to 20000.
  while (!parser.is_done() && r.corpo.size() < p.limiteCorpo) {
    parser.get().body().data = pedaco.data();
    parser.get().body().size = pedaco.size();
    auto [eb, nb] = co_await http::async_read(s, buf, parser, comTupla);
    if (eb == http::error::need_buffer)
      eb = {};
    if (eb)
      co_return Saida{erroDeRede(eb, c), {}};
    r.corpo.append(pedaco.data(), pedaco.size() - parser.get().body().size);
  }
  if (r.corpo.size() > p.limiteCorpo)
    r.corpo.resize(p.limiteCorpo);
  co_return Saida{Erro(), std::move(r)};
}

// fim: o prazo da requisição inteira (Instante::max() sem limite), já contada a resolução.
asio::awaitable<Saida> requisitar(Url u, Destinos destinos, PedidoHTTP p, const ClienteHTTP &cli,
                                  Instante fim) {
  // The request data are taken by value, so they live in the coroutine frame across suspensions.
  // cli is a reference, valid because Enviar runs the io_context while its own object is alive.
  auto ex = co_await asio::this_coro::executor;
  // The expiry is an absolute instant set once on the lowest layer, so connect, handshake, write
  // and reads share what is left instead of each getting a fresh allowance.
  auto prazo = [&](beast::tcp_stream &t) {
    if (fim != Instante::max())
      t.expires_at(fim);
    else
      t.expires_never();
  };
  if (!u.tls) {
    beast::tcp_stream t(ex);
    prazo(t);
    if (auto ec = co_await conectarTCP(t, destinos))
      co_return Saida{erroDeRede(ec, nullptr), {}};
    co_return co_await trocar(t, u, p, nullptr);
  }
  // Declared before the stream so that it is destroyed after it: the verification callback writes
  // into this object through a raw pointer.
  auto ctx = criarContexto(cli);
  beast::ssl_stream<beast::tcp_stream> s(ex, ctx->ssl);
  prazo(beast::get_lowest_layer(s));
  if (auto ec = co_await conectarTCP(beast::get_lowest_layer(s), destinos))
    co_return Saida{erroDeRede(ec, ctx.get()), {}};
  if (auto ec = co_await apertoTLS(s, u, *ctx))
    co_return Saida{erroDeRede(ec, ctx.get()), {}};
  co_return co_await trocar(s, u, p, ctx.get());
}

} // namespace

const std::error_category &categoriaRede() {
  // A single instance is required because std::error_code compares categories by address.
  static const CategoriaRede c;
  return c;
}

std::error_code codigoRede(FalhaRede f) { return {static_cast<int>(f), categoriaRede()}; }

namespace interno {

std::string Url::cabecalhoHost() const {
  // lerUrl strips the brackets of an IPv6 host, so they are put back here: host "::1" with port
  // 8443 gives "[::1]:8443", while port 443 under TLS gives just "[::1]".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  bool padrao = (tls && porta == "443") || (!tls && porta == "80");
  return padrao ? h : h + ":" + porta;
}

Resultado<Url> lerUrl(std::string_view url) {
  Erro invalida("endereco invalido");
  Url u;
  auto p = url.find("://");
  if (p == std::string_view::npos || p == 0)
    return invalida;
  u.esquema = minusculas(url.substr(0, p));
  if (u.esquema == "https" || u.esquema == "wss")
    u.tls = true;
  else if (u.esquema != "http" && u.esquema != "ws")
    return invalida;
  std::string_view resto = url.substr(p + 3);
  auto fimAutoridade = resto.find_first_of("/?#");
  std::string_view autoridade = resto.substr(0, fimAutoridade);
  std::string_view alvo =
      fimAutoridade == std::string_view::npos ? "" : resto.substr(fimAutoridade);
  // A fragment is for the client's own use and is not sent in a request.
  if (auto f = alvo.find('#'); f != std::string_view::npos)
    alvo = alvo.substr(0, f);
  if (autoridade.find('@') != std::string_view::npos)
    return invalida;
  std::string_view porta;
  if (!autoridade.empty() && autoridade.front() == '[') {
    auto f = autoridade.find(']');
    if (f == std::string_view::npos)
      return invalida;
    u.host = std::string(autoridade.substr(1, f - 1));
    std::string_view depois = autoridade.substr(f + 1);
    if (!depois.empty()) {
      if (depois.front() != ':')
        return invalida;
      porta = depois.substr(1);
    }
  } else {
    auto f = autoridade.rfind(':');
    u.host = std::string(autoridade.substr(0, f));
    if (f != std::string_view::npos)
      porta = autoridade.substr(f + 1);
  }
  if (u.host.empty() || u.host.find_first_of(" \t\r\n") != std::string::npos)
    return invalida;
  // Allowing at most five digits and nothing else keeps std::stoi below from throwing. An empty
  // port passes and takes the scheme's default; 65536 passes here and is refused by the range
  // test.
  if (porta.size() > 5 || !std::all_of(porta.begin(), porta.end(), ::isdigit))
    return invalida;
  u.porta = porta.empty() ? (u.tls ? "443" : "80") : std::string(porta);
  if (std::stoi(u.porta) < 1 || std::stoi(u.porta) > 65535)
    return invalida;
  u.alvo = alvo.empty() ? "/" : std::string(alvo);
  if (u.alvo.front() == '?')
    u.alvo = "/" + u.alvo;
  // The target goes verbatim into the request line, where a space or line break would end it
  // early.
  if (u.alvo.find_first_of(" \t\r\n") != std::string::npos)
    return invalida;
  return u;
}

Resultado<Url> urlWebSocket(const ClienteHTTP &cliente, std::string_view url) {
  // Runs before parsing, so a pinned client reports a missing TLS scheme even when the rest of the
  // address is malformed.
  if (Erro e = cliente.checarEsquema(url))
    return e;
  auto u = lerUrl(url);
  if (u && u->esquema != "ws" && u->esquema != "wss")
    return Erro("esquema nao suportado");
  return u;
}

// The context lives on the heap because its address is handed to OpenSSL; moving the returned
// unique_ptr leaves that address unchanged.
std::unique_ptr<ContextoTLS> criarContexto(const ClienteHTTP &cliente) {
  auto c = std::make_unique<ContextoTLS>();
  c->fixado = cliente.fixado();
  // AES-128-GCM primeiro (o servidor segue a ordem do cliente; o padrão do OpenSSL põe o
  // AES-256 na frente): cada byte de um túnel é cifrado e decifrado duas vezes por sentido,
  // e o AES-256 custa ~10% a mais por byte com AES-NI.
  SSL_CTX_set_ciphersuites(c->ssl.native_handle(), "TLS_AES_128_GCM_SHA256:"
                                                   "TLS_AES_256_GCM_SHA384:"
                                                   "TLS_CHACHA20_POLY1305_SHA256");
  // Without a pin, the system's certificate authorities decide; the host name check is added per
  // stream by apertoTLS.
  if (!c->fixado) {
    c->ssl.set_default_verify_paths();
    c->ssl.set_verify_mode(ssl::verify_peer);
    return c;
  }
  c->digest = cliente.digest();
  SSL_CTX_set_min_proto_version(c->ssl.native_handle(), TLS1_3_VERSION);
  // SSL_VERIFY_PEER is still needed with a custom callback: under SSL_VERIFY_NONE a client would
  // carry on with the handshake whatever the callback returned.
  SSL_CTX_set_verify(c->ssl.native_handle(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c->ssl.native_handle(), conferirFixado, c.get());
  return c;
}

void resolverSemEsperar(const Url &u, const std::function<void(Resultado<Destinos>)> &pronto) {
  using asio::ip::tcp;
  error_code ec;
  asio::ip::make_address(u.host, ec);
  if (!ec) {
    asio::io_context ioc;
    tcp::resolver r(ioc);
    auto d = r.resolve(u.host, u.porta,
                       tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    if (ec)
      return pronto(erroDeRede(ec, nullptr));
    return pronto(std::move(d));
  }
  // Passado o prazo de quem pediu, a consulta segue sozinha até o sistema desistir (não há
  // como cortá-la). No grupo do processo: o fim do programa não espera uma consulta presa.
  auto consulta = [pronto, host = u.host, porta = u.porta](const std::stop_token &) {
    asio::io_context ioc;
    tcp::resolver r(ioc);
    error_code e;
    auto d = r.resolve(host, porta, e);
    if (e)
      return pronto(erroDeRede(e, nullptr));
    pronto(std::move(d));
  };
  if (!tarefasDoProcesso().rodar(std::move(consulta)))
    pronto(Erro("programa terminando"));
}

Resultado<Destinos> resolver(const Url &u, Instante prazo, const std::stop_token &parar) {
  struct Consulta {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Resultado<Destinos>> r;
  };
  auto c = std::make_shared<Consulta>();
  resolverSemEsperar(u, [c](Resultado<Destinos> r) {
    {
      std::lock_guard t(c->mu);
      c->r.emplace(std::move(r));
    }
    c->cv.notify_all();
  });
  std::unique_lock t(c->mu);
  auto pronta = [&] { return c->r.has_value(); };
  // Sem limite, só o cancelamento corta a espera (o instante máximo não vai ao relógio).
  bool veio = prazo == Instante::max() ? c->cv.wait(t, parar, pronta)
                                       : c->cv.wait_until(t, parar, prazo, pronta);
  if (!veio) {
    if (parar.stop_requested())
      return Erro("discagem cancelada");
    return Erro("tempo esgotado", TipoErro::Tempo);
  }
  return std::move(*c->r);
}

asio::awaitable<error_code> conectarTCP(beast::tcp_stream &s, const Url &u) {
  auto comTupla = asio::as_tuple(asio::use_awaitable);
  asio::ip::tcp::resolver r(co_await asio::this_coro::executor);
  auto [er, destinos] = co_await r.async_resolve(u.host, u.porta, comTupla);
  if (er)
    co_return er;
  co_return co_await conectarTCP(s, destinos);
}

asio::awaitable<error_code> conectarTCP(beast::tcp_stream &s, const Destinos &destinos) {
  // Tries the endpoints in turn until one accepts, all within the stream's single expiry.
  auto [ec, fim] = co_await s.async_connect(destinos, asio::as_tuple(asio::use_awaitable));
  // Túneis levam URBs pequenas de ida e volta: sem Nagle, nada espera o ACK atrasado.
  if (!ec)
    s.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  co_return ec;
}

asio::awaitable<error_code> apertoTLS(beast::ssl_stream<beast::tcp_stream> &s, const Url &u,
                                      const ContextoTLS &c) {
  // Must precede the handshake, since the name travels in the first message the client sends.
  if (!SSL_set_tlsext_host_name(s.native_handle(), u.host.c_str()))
    co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  if (!c.fixado)
    s.set_verify_callback(ssl::host_name_verification(u.host));
  auto [ec] =
      co_await s.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The order of tests matters: the certificate flags are more precise than the generic TLS error
// that accompanies them, so they come first. After that the category decides: resolver errors
// become Resolucao, TLS ones become TLS, and system errors keep their number. c may be null when
// no TLS is involved.
Erro erroDeRede(const error_code &ec, const ContextoTLS *c) {
  if (c && c->naoConfere)
    return errCertificado();
  if (c && c->semCertificado)
    return Erro("servidor sem certificado", codigoRede(FalhaRede::TLS));
  if (ec == beast::error::timeout)
    return Erro("tempo esgotado", TipoErro::Tempo);
  if (ec.category() == asio::error::get_ssl_category() ||
      ec.category() == ssl::error::get_stream_category())
    return Erro("tls: " + ec.message(), codigoRede(FalhaRede::TLS));
  if (ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_addrinfo_category())
    return Erro(ec.message(), codigoRede(FalhaRede::Resolucao));
  if (ec.category() == boost::system::system_category())
    return Erro(ec.message(), std::error_code(ec.value(), std::system_category()));
  return Erro(ec.message());
}

// Reports the oldest queued error and discards the rest, so that a later call on this thread does
// not pick up a stale one.
Erro erroTLS(const ContextoTLS *c) {
  // Sem nada na fila (uma falha de sistema), o código 0 diria "sucesso".
  unsigned long e = ::ERR_get_error();
  ::ERR_clear_error();
  return erroDeRede(error_code(static_cast<int>(e ? e : 1), asio::error::get_ssl_category()), c);
}

} // namespace interno

bool UrlValida(std::string_view url) { return lerUrl(url).ok(); }

ClienteHTTP::ClienteHTTP(Duracao tempoLimite) : ClienteHTTP(tempoLimite, DigestCertificado()) {}

ClienteHTTP::ClienteHTTP(Duracao tempoLimite, std::string_view digestHex) : tempo_(tempoLimite) {
  std::string h = minusculas(aparar(digestHex, " \t\n\v\f\r"));
  if (h.empty())
    return;
  // Depends on the text being non-empty, not on it decoding, so a mistyped digest refuses
  // connections rather than falling back to ordinary verification.
  fixado_ = true;
  // Um digest que não decodifica fica vazio e nenhum certificado confere com ele.
  digest_ = deHex(h).value_or(std::string());
}

Erro ClienteHTTP::checarEsquema(std::string_view url) const {
  if (!fixado_)
    return {};
  auto p = url.find("://");
  // An address without "://" yields an empty scheme and is therefore refused too when pinned.
  std::string esquema = minusculas(url.substr(0, p == std::string_view::npos ? 0 : p));
  if (esquema != "https" && esquema != "wss")
    return errSemCriptografia();
  return {};
}

Resultado<RespostaHTTP> ClienteHTTP::Enviar(const PedidoHTTP &pedido) const {
  if (Erro e = checarEsquema(pedido.url))
    return e;
  auto u = lerUrl(pedido.url);
  if (!u)
    return u.erro();
  if (u->esquema != "http" && u->esquema != "https")
    return Erro("esquema nao suportado");
  // O limite vale para a requisição inteira: resolução do nome, conexão, TLS e troca.
  Instante fim =
      tempo_ > Duracao::zero() ? std::chrono::steady_clock::now() + tempo_ : Instante::max();
  auto destinos = resolver(*u, fim);
  if (!destinos)
    return destinos.erro();
  asio::io_context ioc;
  Saida saida;
  bool terminou = false;
  asio::co_spawn(ioc, requisitar(*u, *destinos, pedido, *this, fim),
                 [&](const std::exception_ptr &ex, Saida s) {
                   terminou = true;
                   saida = ex ? Saida{Erro("falha interna do cliente HTTP"), {}} : std::move(s);
                 });
  if (fim == Instante::max())
    ioc.run();
  else
    ioc.run_until(fim);
  if (!terminou)
    return Erro("tempo esgotado", TipoErro::Tempo);
  if (saida.erro)
    return saida.erro;
  return std::move(saida.resposta);
}

ClienteHTTP clienteHTTP(Duracao tempoLimite) { return ClienteHTTP(tempoLimite); }

void DefinirDigestCertificado(std::string hex) {
  std::lock_guard trava(muDigest);
  digestInjetado = std::move(hex);
}

std::string DigestCertificado() {
  std::lock_guard trava(muDigest);
  return digestInjetado ? *digestInjetado : std::string(construcao::DigestCertificado);
}

} // namespace tavrel::agente

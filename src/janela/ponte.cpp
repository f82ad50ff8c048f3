// Ponte da página: HTTP e WebSocket (Beast) numa linha de rede; as operações rodam cada uma
// na sua linha, e as respostas voltam pela linha de rede casadas pelo id da chamada.
#include "janela/ponte.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "comum/fio.hpp"
#include "comum/log.hpp"
#include "comum/sincronia.hpp"
#include "comum/tarefas.hpp"
#include "comum/texto.hpp"
#include "websocket/ponta_beast.hpp"

namespace tavrel::janela {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::use_awaitable;
using websocket::PontaWS;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

// Serves the page over HTTP and carries its calls and events over a WebSocket, all on one
// io_context run by one thread. An accepted socket goes through atenderHTTP, where decidir checks
// access and picks a file, a redirect or an upgrade to SessaoPagina. Messages from the page pass
// through receber to chamar, which runs the operation on another thread and posts the reply back
// to the network thread. Sessions, title and waiting calls are touched only on that thread, so the
// public methods of Ponte post their work there; only the count of running operations needs a
// mutex.
constexpr auto PrazoHTTP = std::chrono::seconds(30);
constexpr std::size_t LimiteCabecalho = 16 * 1024;
constexpr std::size_t LimiteCorpo = 64 * 1024;
constexpr std::size_t MaiorMensagem = 1024 * 1024;
// Uma página que não lê não segura memória: cai e o runtime reconecta.
constexpr std::size_t MaiorFila = 4096;
constexpr auto EsperaOperacoes = std::chrono::seconds(30);
constexpr std::string_view NomeRuntime = "__tavrel.js";
// The script built by scriptRuntime spells this path out by itself, so a change here must be made
// there too.
constexpr std::string_view NomeWS = "__ws";

using Pedido = http::request<http::string_body>;

// With the replace handler, invalid UTF-8 in a title, an error text or a result becomes U+FFFD;
// the default handler would throw in the middle of a reply.
std::string despejar(const json &j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not tell how
// much of a guessed token matched. Only a wrong length returns early.
bool igualSeguro(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

char minuscula(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only and returns a byte offset, so the result can be used directly with
// substr on UTF-8 text.
std::size_t acharSemCaixa(std::string_view texto, std::string_view procura) {
  auto it = std::search(texto.begin(), texto.end(), procura.begin(), procura.end(),
                        [](char a, char b) { return minuscula(a) == minuscula(b); });
  return it == texto.end() ? std::string_view::npos : static_cast<std::size_t>(it - texto.begin());
}

// Erros de leitura que vêm de um pedido malformado (os outros são a conexão que acabou).
bool pedidoMalformado(const boost::system::error_code &ec) {
  // Comparing categories leaves out timeouts and socket errors, which get no reply. A header over
  // the limit belongs to the HTTP category and so is answered with 400.
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

} // namespace

class SessaoPagina;

// Shared ownership lets an operation that outlives Ponte still post its reply and lower the
// counter. Apart from the title, presa, fechado and the containers, the fields are filled in Abrir
// before the thread starts and then only read, which is why they need no lock.
struct Ponte::Nucleo : std::enable_shared_from_this<Ponte::Nucleo> {
  OpcoesPonte op;
  asio::io_context ioc{1};
  tcp::acceptor aceitador{ioc};
  std::string token;
  std::uint16_t porta = 0;
  std::string host, origem; // "127.0.0.1:PORTA", "http://127.0.0.1:PORTA"
  std::string indice, runtime;
  std::thread rede;

  // Só na linha de rede.
  std::set<std::shared_ptr<SessaoPagina>> sessoes;
  std::string titulo;
  bool fechado = false;
  bool presa = false;
  std::vector<std::function<void()>> esperando; // chamadas presas até Liberar

  // Operações em andamento, cada uma na sua linha.
  std::mutex muChamadas;
  // Guarded by muChamadas: chamar raises it on the network thread and the operation's own thread
  // lowers it.
  int emAndamento = 0;
  Tarefas chamadas;

  // The pointer refers to an element of op.Arquivos and stays valid because that vector is not
  // changed after Abrir. Names must match exactly, including case.
  const ArquivoPagina *arquivo(std::string_view nome) const {
    for (const auto &a : op.Arquivos)
      if (a.nome == nome)
        return &a;
    return nullptr;
  }
  void transmitir(std::string msg); // linha de rede
  void receber(const std::shared_ptr<SessaoPagina> &s, const std::string &texto);
  void chamar(const std::shared_ptr<SessaoPagina> &s, json id, std::string nome,
              std::function<std::string()> trabalho);
};

namespace {

// The id goes back exactly as the page sent it; the script uses it to find the promise to settle.
json resposta(const json &id, const json &valor) {
  return {{"tipo", "resposta"}, {"id", id}, {"ok", true}, {"valor", valor}};
}
json respostaErro(const json &id, const std::string &erro) {
  return {{"tipo", "resposta"}, {"id", id}, {"ok", false}, {"erro", erro}};
}

} // namespace

// Um WebSocket de uma página. Tudo na linha de rede.
class SessaoPagina : public std::enable_shared_from_this<SessaoPagina> {
public:
  SessaoPagina(beast::tcp_stream s, Ponte::Nucleo *n) : ws_(PontaWS::Nova(std::move(s))), n_(n) {}

  // The limit counts waiting messages, not bytes, and leaves out the one being written, which
  // escritor has already taken from the queue.
  void enviar(std::string texto) {
    if (encerrando_)
      return;
    if (fila_.size() >= MaiorFila) {
      logf("janela: pagina nao le as mensagens; fechando a conexao dela");
      abortar();
      return;
    }
    fila_.push_back(std::move(texto));
    escrever();
  }

  // Does not remove the session from sessoes, so transmitir and the destructor can call it while
  // iterating over that set. Removal is left to executar, when its read loop ends.
  void abortar() {
    encerrando_ = true;
    fila_.clear();
    ws_->derrubar();
  }

  asio::awaitable<void> executar(Pedido pedido) {
    // Keeps the session alive for the whole coroutine, even after the destructor of Ponte empties
    // sessoes.
    auto self = shared_from_this();
    ws_->limite(MaiorMensagem);
    ws_->temposDeServidor();
    // fechado is tested after the handshake because the program may have announced its closing
    // while this coroutine was suspended.
    if (co_await ws_->aceitar(pedido) || n_->fechado)
      co_return;
    // There is no suspension between joining the set and queuing the title, so a title change
    // cannot fall between them: the page gets the new one either here or by broadcast.
    n_->sessoes.insert(self);
    enviar(despejar({{"tipo", "titulo"}, {"texto", n_->titulo}}));
    std::string texto;
    bool binaria = false;
    websocket::ErroRede ec;
    while (!(ec = co_await ws_->ler(texto, binaria))) {
      if (!binaria)
        n_->receber(self, texto);
      else
        logf("janela: mensagem binaria da pagina ignorada");
      // The buffer is reused between reads, so one message near 1 MiB would otherwise keep that
      // memory for as long as the page stays open.
      if (texto.capacity() > 64 * 1024)
        std::string().swap(texto);
    }
    if (websocket::grandeDemais(ec))
      logf("janela: mensagem da pagina maior que 1 MiB recusada");
    // Set before the session leaves the set, because replies still on their way hold weak pointers
    // and may call enviar while this object lives.
    encerrando_ = true;
    fila_.clear();
    n_->sessoes.erase(self);
  }

private:
  // Beast allows one pending write per WebSocket. The flag keeps a single escritor running, and
  // messages queued meanwhile are picked up by its loop, in order.
  void escrever() {
    if (escrevendo_)
      return;
    escrevendo_ = true;
    asio::co_spawn(ws_->executor(), escritor(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> escritor(std::shared_ptr<SessaoPagina> self) {
    websocket::ErroRede ec;
    while (!self->fila_.empty() && !ec) {
      // Moved to a local because the buffer must stay put during the write, while abortar may
      // clear the queue.
      std::string t = std::move(self->fila_.front());
      self->fila_.pop_front();
      ec = co_await self->ws_->escrever(t, false);
    }
    // Nothing suspends between the last test of the queue and this line, so a message cannot
    // arrive in between and be left without a writer.
    self->escrevendo_ = false;
    if (ec)
      self->abortar();
  }

  std::unique_ptr<PontaWS> ws_;
  Ponte::Nucleo *n_;
  std::deque<std::string> fila_;
  bool escrevendo_ = false;
  bool encerrando_ = false;
};

// With three sessions the text is copied twice and moved once. The early return is needed because
// std::prev on the end of an empty set is undefined.
void Ponte::Nucleo::transmitir(std::string msg) {
  if (sessoes.empty())
    return;
  // A última sessão leva o texto sem cópia.
  auto fim = std::prev(sessoes.end());
  for (auto it = sessoes.begin(); it != fim; ++it)
    (*it)->enviar(msg);
  (*fim)->enviar(std::move(msg));
}

// Must run on the network thread. A call is parked while presa holds, refused at the limit, or
// counted and started; with the default limit of 32 and 32 operations running, the next one gets
// an error reply at once instead of waiting.
void Ponte::Nucleo::chamar(const std::shared_ptr<SessaoPagina> &s, json id, std::string nome,
                           std::function<std::string()> trabalho) {
  if (presa) {
    if (esperando.size() >= static_cast<std::size_t>(op.ChamadasSimultaneas)) {
      s->enviar(despejar(respostaErro(id, "Muitas chamadas ao mesmo tempo; tente de novo.")));
      return;
    }
    // The weak pointer lets a page that left before Liberar be forgotten along with its call.
    // Capturing plain this is enough, since the closure is stored inside the core itself.
    esperando.push_back([this, s = std::weak_ptr<SessaoPagina>(s), id = std::move(id),
                         nome = std::move(nome), trabalho = std::move(trabalho)]() mutable {
      if (auto sessao = s.lock())
        chamar(sessao, std::move(id), std::move(nome), std::move(trabalho));
    });
    return;
  }
  {
    std::lock_guard trava(muChamadas);
    if (emAndamento >= op.ChamadasSimultaneas) {
      s->enviar(despejar(respostaErro(id, "Muitas chamadas ao mesmo tempo; tente de novo.")));
      return;
    }
    // Counted before the task starts; otherwise a quick operation could lower the counter before
    // it was raised.
    ++emAndamento;
  }
  std::weak_ptr<SessaoPagina> fraca = s;
  // Cada chamada na sua linha: uma operação lenta (EscolherPapel) não segura as outras.
  // A linha segura o núcleo: se a ponte fechar antes, a resposta só não vai a lugar nenhum.
  bool rodou =
      chamadas.rodar([self = shared_from_this(), id = std::move(id), nome = std::move(nome),
                      trabalho = std::move(trabalho), fraca](std::stop_token) mutable {
        json r;
        try {
          std::string texto = trabalho();
          // Empty text counts as null, which the script hands to the page as undefined. The false
          // argument makes parse return a discarded value on bad JSON instead of throwing.
          json valor = texto.empty() ? json(nullptr) : json::parse(texto, nullptr, false);
          if (valor.is_discarded()) {
            logf("janela: {} devolveu JSON invalido", nome);
            r = respostaErro(id, "A operação " + nome + " devolveu uma resposta inválida.");
          } else {
            r = resposta(id, valor);
          }
        } catch (const std::exception &e) {
          logf("janela: {} falhou: {}", nome, e.what());
          r = respostaErro(id, "A operação " + nome + " falhou: " + e.what());
        } catch (...) {
          logf("janela: {} falhou", nome);
          r = respostaErro(id, "A operação " + nome + " falhou.");
        }
        // Only the network thread may touch a session, so the weak pointer is locked there and not
        // here. That also keeps the last reference from being released on the operation's thread.
        asio::post(self->ioc, [fraca, msg = despejar(r)]() mutable {
          if (auto s = fraca.lock())
            s->enviar(std::move(msg));
        });
        std::lock_guard trava(self->muChamadas);
        --self->emAndamento;
      });
  // The task was not started, so nothing else will give back the slot reserved above.
  if (!rodou) {
    std::lock_guard trava(muChamadas);
    --emAndamento;
  }
}

// Turns one text message into a call. Without an integer id there is no promise to answer, so such
// messages are only logged; later errors are answered under that id.
void Ponte::Nucleo::receber(const std::shared_ptr<SessaoPagina> &s, const std::string &texto) {
  json m = json::parse(texto, nullptr, false);
  if (m.is_discarded() || !m.is_object() || !m.contains("id") || !m["id"].is_number_integer()) {
    logf("janela: mensagem invalida da pagina ignorada");
    return;
  }
  json id = m["id"];
  // Gives null both for a missing key and for a value that is not a string. The pointer leads into
  // m, so anything kept beyond this method has to be copied.
  auto campo = [&](const char *chave) -> const std::string * {
    auto it = m.find(chave);
    return it != m.end() && it->is_string() ? it->get_ptr<const std::string *>() : nullptr;
  };
  const std::string *tipo = campo("tipo");
  if (tipo && *tipo == "chamar") {
    const std::string *nome = campo("op");
    auto args = m.find("args");
    if (!nome || (args != m.end() && !args->is_array())) {
      s->enviar(despejar(respostaErro(id, "Chamada inválida.")));
      return;
    }
    auto it = op.Operacoes.find(*nome);
    if (it == op.Operacoes.end()) {
      s->enviar(despejar(respostaErro(id, "Operação desconhecida: " + *nome + ".")));
      return;
    }
    // A call without args reaches the operation as an empty list, so operations can expect array
    // text in either case.
    std::string argumentos = args == m.end() ? "[]" : despejar(*args);
    // A pointer into the map is enough: op.Operacoes does not change after Abrir, and the running
    // task holds the core that owns it.
    const Operacao *f = &it->second;
    chamar(s, std::move(id), *nome,
           [f, argumentos = std::move(argumentos)] { return (*f)(argumentos); });
    return;
  }
  if (tipo && *tipo == "abrir") {
    const std::string *url = campo("url");
    if (!url || !urlAceita(*url)) {
      s->enviar(despejar(respostaErro(id, "Endereço recusado: só endereços https são abertos.")));
      return;
    }
    // Goes through chamar like the operations, so it counts towards the same limit and waits for
    // Liberar too. The address is copied because the parsed message is gone by the time this runs.
    chamar(s, std::move(id), "abrirURL", [this, u = *url]() -> std::string {
      if (!op.AbrirURL)
        throw std::runtime_error("sem navegador para abrir o endereço");
      if (auto e = op.AbrirURL(u))
        throw std::runtime_error(e.texto());
      return "null";
    });
    return;
  }
  s->enviar(despejar(respostaErro(id, "Pedido inválido.")));
}

namespace {

// The result says whether the connection may take another request: false after a write error or
// when it is not to be kept. keep_alive comes before prepare_payload, which then fills in the
// length headers.
template <class Corpo>
asio::awaitable<bool> responder(beast::tcp_stream &s, http::response<Corpo> &r, bool manter) {
  r.keep_alive(manter);
  r.prepare_payload();
  // Renews the deadline, so a slow read does not eat into the time allowed for the write.
  s.expires_after(PrazoHTTP);
  boost::system::error_code ec;
  co_await http::async_write(s, r, asio::redirect_error(use_awaitable, ec));
  co_return !ec && manter;
}

asio::awaitable<bool> responderTexto(beast::tcp_stream &s, unsigned versao, http::status st,
                                     std::string corpo, bool manter = false) {
  http::response<http::string_body> r{st, versao};
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set(http::field::cache_control, "no-store");
  r.body() = std::move(corpo) + "\n";
  co_return co_await responder(s, r, manter);
}

// O que um pedido pede, já conferido o acesso.
struct Destino {
  http::status recusa = http::status::ok; // diferente de ok: responder com o texto
  std::string texto;
  bool ws = false;
  bool redirecionar = false;
  // A view into the request target or into a literal, so the Pedido must outlive the Destino.
  std::string_view nome; // arquivo
};

// Checks run from Host to Origin to token, and each failure up to there gives the same 403, so a
// caller without the token cannot learn which paths exist.
Destino decidir(const Ponte::Nucleo &n, const Pedido &p) {
  auto negar = [] { return Destino{http::status::forbidden, "acesso negado"}; };
  // Só o endereço da própria ponte: um nome qualquer que resolva para 127.0.0.1 (rebinding
  // de DNS) chega com outro Host.
  if (p[http::field::host] != n.host)
    return negar();
  auto origem = p[http::field::origin];
  const bool upgrade = websocket::ehUpgrade(p);
  // Ordinary navigation may come without Origin and passes; if present it must match. An upgrade
  // must carry it, since browsers let pages of other sites open WebSockets and Origin is what
  // tells them apart.
  if ((!origem.empty() || upgrade) && origem != n.origem)
    return negar();
  std::string_view alvo = p.target();
  // Drops query and fragment first: "/TOKEN/app.js?v=2" becomes "/TOKEN/app.js", then token
  // "TOKEN" and name "app.js".
  alvo = alvo.substr(0, alvo.find_first_of("?#"));
  if (alvo.empty() || alvo.front() != '/')
    return negar();
  alvo.remove_prefix(1);
  auto barra = alvo.find('/');
  if (!igualSeguro(alvo.substr(0, barra), n.token))
    return negar();
  // "/TOKEN" without the final slash is redirected to "/TOKEN/"; otherwise the browser would
  // resolve the relative runtime script against the root and lose the token.
  if (barra == std::string_view::npos) {
    Destino d;
    d.redirecionar = true;
    return d;
  }
  std::string_view nome = alvo.substr(barra + 1);
  if (upgrade) {
    if (nome != NomeWS)
      return Destino{http::status::not_found, "nao encontrado"};
    Destino d;
    d.ws = true;
    return d;
  }
  if (p.method() != http::verb::get)
    return Destino{http::status::method_not_allowed, "metodo nao permitido"};
  Destino d;
  d.nome = nome.empty() ? std::string_view("index.html") : nome;
  return d;
}

asio::awaitable<void> atenderHTTP(Ponte::Nucleo *n, tcp::socket sock) {
  beast::tcp_stream s(std::move(sock));
  // Lives outside the loop because a read may already have brought in bytes of the next request on
  // the same connection.
  beast::flat_buffer buf;
  while (true) {
    // A Beast parser serves a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(LimiteCabecalho);
    parser.body_limit(LimiteCorpo);
    boost::system::error_code ec;
    s.expires_after(PrazoHTTP);
    co_await http::async_read(s, buf, parser, asio::redirect_error(use_awaitable, ec));
    if (ec == http::error::body_limit) {
      // The request was not fully parsed, so HTTP/1.1 is assumed and the connection ends: the rest
      // of the body would be read as a new request.
      co_await responderTexto(s, 11, http::status::payload_too_large, "corpo grande demais");
      co_return;
    }
    if (ec) {
      if (pedidoMalformado(ec))
        co_await responderTexto(s, 11, http::status::bad_request, "pedido invalido");
      co_return;
    }
    Pedido p = parser.release();
    const unsigned versao = p.version();
    // Read before p is moved or goes out of scope; the replies below use it to decide whether the
    // loop goes on.
    const bool manter = p.keep_alive();
    Destino d = decidir(*n, p);
    if (d.recusa != http::status::ok) {
      co_await responderTexto(s, versao, d.recusa, d.texto);
      co_return;
    }
    if (d.ws) {
      // The 30-second HTTP deadline would otherwise still be armed on the stream and cut the
      // WebSocket; from here its own timeouts apply.
      s.expires_never();
      auto sessao = std::make_shared<SessaoPagina>(std::move(s), n);
      co_await sessao->executar(std::move(p));
      co_return;
    }
    if (d.redirecionar) {
      http::response<http::string_body> r{http::status::found, versao};
      r.set(http::field::location, "/" + n->token + "/");
      r.set(http::field::cache_control, "no-store");
      if (!co_await responder(s, r, manter))
        co_return;
      continue;
    }
    std::string_view corpo, tipo;
    // Tested before the page's files, so a file with this name would never be served. An
    // index.html likewise goes out in its injected form, prepared once in Abrir.
    if (d.nome == NomeRuntime) {
      corpo = n->runtime;
      tipo = "text/javascript; charset=utf-8";
    } else if (d.nome == "index.html" && !n->indice.empty()) {
      corpo = n->indice;
      tipo = "text/html; charset=utf-8";
    } else if (auto a = n->arquivo(d.nome)) {
      corpo = a->conteudo;
      tipo = a->tipo;
    } else {
      // Unlike an access refusal, a missing file does not end the connection if the client wants
      // to keep it.
      if (!co_await responderTexto(s, versao, http::status::not_found, "nao encontrado", manter))
        co_return;
      continue;
    }
    http::response<http::string_body> r{http::status::ok, versao};
    r.set(http::field::content_type, tipo);
    r.set(http::field::cache_control, "no-store");
    r.set("X-Content-Type-Options", "nosniff");
    // O token está no endereço: nenhum pedido para fora leva ele no Referer.
    r.set("Referrer-Policy", "no-referrer");
    r.body().assign(corpo);
    if (!co_await responder(s, r, manter))
      co_return;
  }
}

// Runs until the destructor closes the acceptor. Each connection gets its own coroutine, so a slow
// client does not delay the next accept. The core comes as a plain pointer: a shared one held here
// would keep it alive from inside its own io_context.
asio::awaitable<void> aceitar(Ponte::Nucleo *n) {
  while (true) {
    boost::system::error_code ec;
    tcp::socket sock = co_await n->aceitador.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !n->aceitador.is_open())
      co_return;
    if (ec) {
      // Falta de descritores e afins: espera um pouco em vez de girar em falso.
      asio::steady_timer t(n->ioc, std::chrono::milliseconds(100));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    // Calls and replies are small messages; without this Nagle's algorithm could hold them back
    // waiting for more data.
    sock.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(n->ioc, atenderHTTP(n, std::move(sock)), [](std::exception_ptr e) {
      if (e)
        try {
          std::rethrow_exception(e);
        } catch (const std::exception &x) {
          logf("janela: conexao da pagina terminou com excecao: {}", x.what());
        }
    });
  }
}

} // namespace

// The script's message types and field names must match those of receber, resposta and the methods
// of Ponte. It queues calls until the socket opens and rejects the pending ones when it closes.
// Reconnection waits 100, 200, 400, 800, 1600 and then 2000 ms, and goes back to 100 once a
// connection opens.
std::string scriptRuntime(const std::string &token, const std::vector<std::string> &operacoes) {
  // Valores do programa entram como JSON: nenhum texto vira código.
  std::string s = "(() => {\n\"use strict\";\nconst TOKEN = " + despejar(token) +
                  ";\nconst OPERACOES = " + despejar(operacoes) + ";\n";
  s += R"JS(
const ERRO_CONEXAO = "A conexão com o programa caiu; tente de novo.";
const pendentes = new Map();
const ouvintes = new Map();
let ws = null, aberto = false, fechado = false, fila = [], proximo = 1, espera = 100;

function conectar() {
  if (fechado) return;
  const w = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") +
                          location.host + "/" + TOKEN + "/__ws");
  ws = w;
  w.onopen = () => {
    aberto = true;
    espera = 100;
    const f = fila;
    fila = [];
    for (const m of f) w.send(m);
  };
  w.onmessage = (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch (_) { return; }
    tratar(m);
  };
  w.onclose = () => {
    if (ws !== w) return;
    ws = null;
    aberto = false;
    // As chamadas sem resposta não voltam mais: a página decide o que fazer.
    const p = [...pendentes.values()];
    pendentes.clear();
    fila = [];
    for (const x of p) x.rejeitar(new Error(ERRO_CONEXAO));
    if (!fechado) {
      setTimeout(conectar, espera);
      espera = Math.min(espera * 2, 2000);
    }
  };
}

function tratar(m) {
  if (m.tipo === "resposta") {
    const p = pendentes.get(m.id);
    if (!p) return;
    pendentes.delete(m.id);
    if (m.ok) p.resolver(m.valor === null ? undefined : m.valor);
    else p.rejeitar(new Error(String(m.erro)));
  } else if (m.tipo === "evento") {
    for (const fn of [...(ouvintes.get(m.nome) || [])]) {
      try { fn(m.dados); } catch (e) { console.error(e); }
    }
  } else if (m.tipo === "titulo") {
    if (m.texto) document.title = m.texto;
  } else if (m.tipo === "tamanho") {
    try { window.resizeTo(m.largura, m.altura); } catch (_) {}
  } else if (m.tipo === "fechado") {
    fechado = true;
    try { window.close(); } catch (_) {}
  }
}

function pedir(corpo) {
  return new Promise((resolver, rejeitar) => {
    if (fechado) { rejeitar(new Error(ERRO_CONEXAO)); return; }
    const id = proximo++;
    corpo.id = id;
    let texto;
    try { texto = JSON.stringify(corpo); } catch (e) { rejeitar(e); return; }
    pendentes.set(id, { resolver, rejeitar });
    if (aberto) ws.send(texto); else fila.push(texto);
  });
}

const App = {};
for (const nome of OPERACOES)
  App[nome] = (...args) => pedir({ tipo: "chamar", op: nome, args });

async function copiar(texto) {
  texto = String(texto);
  if (navigator.clipboard && window.isSecureContext) {
    try { await navigator.clipboard.writeText(texto); return; } catch (_) {}
  }
  const ativo = document.activeElement;
  const ta = document.createElement("textarea");
  ta.value = texto;
  ta.setAttribute("readonly", "");
  ta.style.position = "fixed";
  ta.style.top = "0";
  ta.style.opacity = "0";
  document.body.appendChild(ta);
  ta.select();
  let ok = false;
  try { ok = document.execCommand("copy"); } catch (_) {}
  ta.remove();
  if (ativo && ativo.focus) ativo.focus();
  if (!ok) throw new Error("Não foi possível copiar.");
}

const runtime = {
  on(evento, fn) {
    if (typeof fn !== "function") return () => {};
    if (!ouvintes.has(evento)) ouvintes.set(evento, new Set());
    ouvintes.get(evento).add(fn);
    return () => ouvintes.get(evento).delete(fn);
  },
  abrirURL(url) {
    return pedir({ tipo: "abrir", url: String(url) });
  },
  copiar,
};

window.App = Object.freeze(App);
window.runtime = Object.freeze(runtime);
conectar();
})();
)JS";
  return s;
}

// Finds the first "<script", else "</body", else the end of the text. In "<body><SCRIPT>" the tag
// goes in at offset 6, so the runtime has run by the time the page's own script uses window.App.
std::string injetarRuntime(std::string_view html, std::string_view tagScript) {
  auto pos = acharSemCaixa(html, "<script");
  if (pos == std::string_view::npos)
    pos = acharSemCaixa(html, "</body");
  if (pos == std::string_view::npos)
    pos = html.size();
  std::string r;
  r.reserve(html.size() + tagScript.size() + 1);
  r.append(html.substr(0, pos)).append(tagScript).append("\n").append(html.substr(pos));
  return r;
}

bool urlAceita(std::string_view url) {
  constexpr std::string_view https = "https://";
  if (url.size() <= https.size() || url.size() > 8192 || acharSemCaixa(url, https) != 0)
    return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    // Where char is signed, UTF-8 bytes would be negative and fail the control-character test; as
    // unsigned they are 0x80 or more and pass. The backslash is refused because browsers read it
    // as a slash, which can change the host.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '\\';
  });
}

Ponte::Ponte(std::shared_ptr<Nucleo> n) : n_(std::move(n)) {}

// The order matters: the port is known only after bind, host and origem need the port, and the
// script needs the token. Error returns come before the thread exists, so dropping the core there
// is enough.
Resultado<std::unique_ptr<Ponte>> Ponte::Abrir(OpcoesPonte opcoes) {
  auto n = std::make_shared<Nucleo>();
  n->op = std::move(opcoes);
  n->titulo = n->op.Titulo;
  n->presa = n->op.Presa;
  unsigned char aleatorio[16];
  if (RAND_bytes(aleatorio, sizeof aleatorio) != 1)
    return Erro("janela: sem numeros aleatorios para o token da pagina");
  n->token = paraHex(std::span<const unsigned char>(aleatorio, sizeof aleatorio));

  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  n->aceitador.open(ep.protocol(), ec);
  if (!ec)
    n->aceitador.bind(ep, ec);
  if (!ec)
    n->aceitador.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Erro("janela: nao foi possivel escutar em 127.0.0.1: " + ec.message());
  n->porta = n->aceitador.local_endpoint().port();
  n->host = "127.0.0.1:" + std::to_string(n->porta);
  n->origem = "http://" + n->host;

  std::vector<std::string> nomes;
  for (const auto &[nome, _] : n->op.Operacoes)
    nomes.push_back(nome);
  n->runtime = scriptRuntime(n->token, nomes);
  if (auto a = n->arquivo("index.html"))
    n->indice =
        injetarRuntime(a->conteudo, "<script src=\"" + std::string(NomeRuntime) + "\"></script>");

  // Spawned before the thread starts, so run() finds pending work; with none it would return at
  // once and nobody would serve the page.
  asio::co_spawn(n->ioc, aceitar(n.get()), asio::detached);
  n->rede = std::thread(noFio([p = n.get()] { p->ioc.run(); }));
  return std::unique_ptr<Ponte>(new Ponte(std::move(n)));
}

// Cannot run on the network thread, which would be joining itself. Joining comes before waiting
// for the operations, so no new call can start during the wait.
Ponte::~Ponte() {
  auto *n = n_.get();
  asio::post(n->ioc, [n] {
    n->fechado = true;
    boost::system::error_code ec;
    n->aceitador.close(ec);
    for (auto &s : n->sessoes)
      s->abortar();
    n->sessoes.clear();
    // Makes run() return after this handler; replies posted later by operations are queued but not
    // delivered.
    n->ioc.stop();
  });
  n->rede.join();
  if (!n->chamadas.terminar(EsperaOperacoes)) {
    // Operations that passed the deadline may still be lowering the counter, so reading it needs
    // the lock.
    std::lock_guard trava(n->muChamadas);
    logf("janela: {} operacoes ainda rodando ao fechar", n->emAndamento);
  }
}

// These getters need no lock because Abrir sets the values before the thread starts and they do
// not change.
std::uint16_t Ponte::Porta() const { return n_->porta; }
const std::string &Ponte::Token() const { return n_->token; }
std::string Ponte::Endereco() const { return n_->origem + "/" + n_->token + "/"; }

// The JSON is checked on the caller's thread, so a bad event is logged and dropped before anything
// is posted. Empty text is sent as null.
void Ponte::Emitir(const std::string &evento, const std::string &dadosJSON) {
  json dados = dadosJSON.empty() ? json(nullptr) : json::parse(dadosJSON, nullptr, false);
  if (dados.is_discarded()) {
    logf("janela: evento {} com JSON invalido descartado", evento);
    return;
  }
  std::string msg = despejar({{"tipo", "evento"}, {"nome", evento}, {"dados", dados}});
  asio::post(n_->ioc,
             [n = n_.get(), msg = std::move(msg)]() mutable { n->transmitir(std::move(msg)); });
}

void Ponte::DefinirTitulo(const std::string &titulo) {
  asio::post(n_->ioc, [n = n_.get(), titulo] {
    // Stored as well as broadcast, so a page that connects or reconnects later gets the current
    // title from executar.
    n->titulo = titulo;
    n->transmitir(despejar({{"tipo", "titulo"}, {"texto", titulo}}));
  });
}

// The size is not stored: a page that connects afterwards does not receive it.
void Ponte::DefinirTamanho(int largura, int altura) {
  std::string msg = despejar({{"tipo", "tamanho"}, {"largura", largura}, {"altura", altura}});
  asio::post(n_->ioc,
             [n = n_.get(), msg = std::move(msg)]() mutable { n->transmitir(std::move(msg)); });
}

void Ponte::Liberar() {
  asio::post(n_->ioc, [n = n_.get()] {
    // Cleared first, or chamar would park each call again. At most ChamadasSimultaneas calls were
    // waiting and none could start before this, so all of them fit under the limit, in order of
    // arrival.
    n->presa = false;
    auto esperando = std::move(n->esperando);
    for (auto &f : esperando)
      f();
  });
}

void Ponte::AvisarFechamento() {
  asio::post(n_->ioc, [n = n_.get()] {
    // Broadcast before fechado is set. Existing sessions stay open and HTTP keeps answering until
    // the destructor, but new WebSockets end right after the handshake.
    n->transmitir(despejar({{"tipo", "fechado"}}));
    n->fechado = true;
  });
}

} // namespace tavrel::janela

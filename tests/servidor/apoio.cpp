/*
 * Runs a real server process and talks to it over loopback, so that the integration tests exercise
 * the binary itself. `ServidorTeste` prepares a folder and a database, forks the server and learns
 * its port from a file the server writes; administration subcommands run as separate short
 * processes on the same database. `ClienteWS` turns asynchronous operations into blocking calls
 * with deadlines by running its own `io_context` inside each call, so its network work advances
 * only while one of them is running. `Agente` and `Cenario` build on both: account first, then
 * technician, then client, then the device list, and only then `conectar`.
 */
#include "apoio.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include "websocket/ponta_beast.hpp"

namespace tavrel::teste {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using websocket::ErroRede;
using websocket::PontaWS;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Each character takes the low 8 bits of one 64-bit draw, so the string may contain zero bytes.
// The generator is seeded once per process and carries its state from call to call.
std::string aleatorio(std::size_t n) {
  static std::mt19937_64 g(std::random_device{}());
  std::string s(n, '\0');
  for (auto &c : s)
    c = static_cast<char>(g());
  return s;
}

// Each of 32 random bytes gives one digit through its low four bits: 0xA7 & 15 is 7, hence '7'.
// The result carries 128 random bits.
std::string idNo() {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (auto c : aleatorio(32))
    s += d[static_cast<unsigned char>(c) & 15];
  return s;
}

// ---------------------------------------------------------------- processo do servidor

namespace {

// Runs args[0] to completion with `entrada` as its standard input and returns its standard output.
// `status` receives the raw waitpid value, so zero means a normal exit with code 0. args[0] must
// be a path, since execv does not search PATH.
std::string executarColetando(const std::vector<std::string> &args, const std::string &entrada,
                              int &status) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0)
    std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must drop its copy of the write end, or it would keep its own standard input open
    // and never see the end of it.
    close(in[1]);
    close(out[0]);
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. `_exit` skips the exit handlers and stdio buffers inherited
    // from the test process, and 127 reaches the caller as a nonzero status.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this end open, the read loop below would never get the 0 that marks the
  // end of the output.
  close(out[1]);
  if (!entrada.empty() && write(in[1], entrada.data(), entrada.size()) < 0)
    std::abort();
  // Closing the pipe is what signals end of input to a subcommand that reads until the end.
  close(in[1]);
  std::string saida;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0)
    saida.append(buf, n);
  close(out[0]);
  waitpid(pid, &status, 0);
  return saida;
}

bool noPostgres() {
  const char *b = std::getenv("TAVREL_TESTE_BANCO");
  return b && std::string_view(b) == "postgres";
}

// Pedida a bateria no PostgreSQL sem um para usar, todos os testes se pulam com o motivo (em
// vez de passarem no SQLite como se fossem do PostgreSQL).
class AmbientePostgres : public ::testing::Environment {
public:
  void SetUp() override {
    if (noPostgres() && postgresDeTeste().empty())
      GTEST_SKIP() << SemPostgres;
  }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of the object.
const auto *ambiente = ::testing::AddGlobalTestEnvironment(new AmbientePostgres);

} // namespace

ServidorTeste::ServidorTeste(std::vector<std::string> extras, bool tls)
    : extras_(std::move(extras)), tls_(tls) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a literal.
  char modelo[] = "/tmp/tavrel-servidor-teste-XXXXXX";
  pasta_ = mkdtemp(modelo);
  banco_ = pasta_ + "/banco.db";
  if (noPostgres()) {
    pg_ = std::make_unique<BancoPostgresTeste>();
    banco_ = pg_->endereco();
  }
  if (tls_) {
    int st = 0;
    // Runs to completion before `subir`, which passes these two paths on the server's command
    // line.
    executarColetando(
        {TAVREL_SERVIDOR_BIN, "certificado", pasta_ + "/cert.pem", pasta_ + "/chave.pem"}, "", st);
    EXPECT_EQ(st, 0);
  }
  subir();
}

// The server stops before its folder is deleted. `pg_` is a member, so it is destroyed after this
// body, when the process using that database is already gone.
ServidorTeste::~ServidorTeste() {
  parar();
  std::string cmd = "rm -rf '" + pasta_ + "'";
  if (std::system(cmd.c_str()) != 0)
    ADD_FAILURE() << "nao apagou " << pasta_;
}

// Returns void because FAIL() contains a plain return. The constructor therefore finishes even
// when the start fails, with the failure recorded in the test.
void ServidorTeste::subir() {
  std::string anuncio = pasta_ + "/portas";
  // On a restart the file still holds the previous announcement; left there, the loop below could
  // accept it before the new process is listening.
  unlink(anuncio.c_str());
  std::vector<std::string> args = {
      TAVREL_SERVIDOR_BIN, "--banco", banco_,  "--diagnosticos",        pasta_ + "/diagnosticos",
      "--anunciar",        anuncio,   "--log", pasta_ + "/servidor.log"};
  if (tls_) {
    // Mantém a porta entre reinícios: os clientes voltam ao mesmo endereço.
    for (std::string a : {std::string("--certificado"), pasta_ + "/cert.pem",
                          std::string("--chave"), pasta_ + "/chave.pem"})
      args.push_back(a);
    args.push_back("--escutar");
    args.push_back("127.0.0.1:" + std::to_string(porta_));
  } else {
    args.push_back("--dev-sem-tls");
    args.push_back("127.0.0.1:" + std::to_string(porta_));
  }
  for (auto &e : extras_)
    args.push_back(e);
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // 400 tries 25 ms apart give the server about 10 s. A file that is absent or still lacks the
  // number fails the extraction and is tried again.
  for (int i = 0; i < 400; ++i) {
    std::ifstream f(anuncio);
    std::string tipo;
    int p = 0;
    if (f >> tipo >> p && p > 0) {
      porta_ = p;
      return;
    }
    int st = 0;
    // Notices a server that died while starting, without waiting out the 10 s. Clearing pid_ keeps
    // later calls from signalling or waiting for a process already reaped.
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      FAIL() << "servidor terminou ao subir (status " << st << ")";
    }
    std::this_thread::sleep_for(25ms);
  }
  FAIL() << "servidor nao anunciou a porta";
}

void ServidorTeste::parar() {
  // Nothing to do if `saida` already collected the process. The guard also matters because kill
  // with pid -1 would signal every process the user may signal.
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  int st = 0;
  for (int i = 0; i < 400; ++i) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      // Saída limpa: sem vazamentos nem erros dos sanitizadores.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status do servidor " << st;
      return;
    }
    std::this_thread::sleep_for(25ms);
  }
  // After about 10 s of ignored SIGTERM the process is killed and reaped, so that no server
  // outlives the test; the test still fails.
  kill(pid_, SIGKILL);
  waitpid(pid_, &st, 0);
  pid_ = -1;
  ADD_FAILURE() << "servidor nao terminou com SIGTERM";
}

void ServidorTeste::sinalizar(int sinal) const {
  if (pid_ > 0)
    kill(pid_, sinal);
}

// Returns the raw waitpid status, to be read with WIFEXITED and similar macros. nullopt means
// either that the deadline passed, with the process still owned here, or that there was no
// process. Once a status is returned, `parar` has nothing left to stop and its clean-exit check no
// longer applies.
std::optional<int> ServidorTeste::saida(std::chrono::milliseconds prazo) {
  const auto fim = std::chrono::steady_clock::now() + prazo;
  int st = 0;
  while (pid_ > 0) {
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return st;
    }
    if (std::chrono::steady_clock::now() > fim)
      return std::nullopt;
    std::this_thread::sleep_for(25ms);
  }
  return std::nullopt;
}

void ServidorTeste::reiniciar() {
  parar();
  subir();
}

bool ServidorTeste::vivo() const {
  int st = 0;
  return pid_ > 0 && waitpid(pid_, &st, WNOHANG) == 0;
}

std::string ServidorTeste::admin(const std::vector<std::string> &args,
                                 const std::string &entrada) const {
  // The result is the subcommand followed by its arguments and then --banco. args must not be
  // empty, because the failure message reads args[0].
  std::vector<std::string> a = {TAVREL_SERVIDOR_BIN};
  a.insert(a.end(), args.begin(), args.end());
  a.push_back("--banco");
  a.push_back(banco_);
  int st = 0;
  std::string s = executarColetando(a, entrada, st);
  EXPECT_EQ(st, 0) << "admin falhou: " << args[0];
  return s;
}

ServidorTeste::ContaTeste ServidorTeste::criarConta(const std::string &email, int conexoes) {
  ContaTeste c;
  c.email = email;
  std::istringstream linha(admin({"criar-conta", email, "senha-de-teste"}));
  std::string palavra;
  // Scans the output word by word and takes the word after "codigo": from "codigo ABCD2345" it
  // keeps ABCD2345. Without that word the code stays empty.
  while (linha >> palavra)
    if (palavra == "codigo")
      linha >> c.codigo;
  admin({"conexoes", email, std::to_string(conexoes)});
  c.token = admin({"token", email});
  // The command ends its output with a newline, which must not become part of the credential.
  while (!c.token.empty() && c.token.back() == '\n')
    c.token.pop_back();
  return c;
}

// ---------------------------------------------------------------- WebSocket

struct ClienteWS::Impl {
  // Being declared first, it is destroyed last, which the socket inside `ws` needs.
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  std::unique_ptr<PontaWS> ws;
  bool ok = false;
  int status = 0;
  bool aberto = true;
  // Leitura pendente (pode atravessar chamadas) e o seu resultado.
  bool lendo = false, pronto = false, binaria = false;
  ErroRede ecLido;
  std::string dados;

  // Roda uma operação com prazo; false no prazo (a conexão é derrubada).
  bool rodar(std::chrono::milliseconds prazo, asio::awaitable<ErroRede> op, ErroRede &ec) {
    struct Fim {
      bool feito = false;
      ErroRede ec;
    };
    // Shared with the completion handler, which may run after this function has given up and
    // returned; a local variable would be gone by then.
    auto fim = std::make_shared<Fim>();
    asio::co_spawn(ioc, std::move(op), [fim](std::exception_ptr, ErroRede e) {
      fim->feito = true;
      fim->ec = e;
    });
    // A context that ran out of work stays stopped, and run_one_for would return at once without
    // this restart. The loop may also complete a read left pending by `lerUm`, whose result then
    // waits in `pronto`.
    ioc.restart();
    auto limite = std::chrono::steady_clock::now() + prazo;
    while (!fim->feito && std::chrono::steady_clock::now() < limite)
      ioc.run_one_for(limite - std::chrono::steady_clock::now());
    if (!fim->feito) {
      ws->derrubar();
      aberto = false;
      ioc.restart();
      // Gives the dropped operation up to 200 ms to finish. If it does not, `ec` stays empty, so
      // callers must also look at the return value or at `aberto`.
      ioc.run_for(200ms);
    }
    ec = fim->ec;
    return fim->feito;
  }
};

ClienteWS::ClienteWS(int porta, bool tls, const std::string &alvo) : i_(new Impl) {
  tcp::socket sock(i_->ioc);
  ErroRede ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(porta)}, ec);
  i_->aberto = false; // até o upgrade dar certo
  if (ec)
    return;
  if (tls) {
    SSL_CTX_set_min_proto_version(i_->ctx.native_handle(), TLS1_3_VERSION);
    // The certificate was generated for this test, so no authority known to the client could vouch
    // for it.
    i_->ctx.set_verify_mode(ssl::verify_none);
    websocket::SocketTls s(beast::tcp_stream(std::move(sock)), i_->ctx);
    s.handshake(ssl::stream_base::client, ec);
    if (ec)
      return;
    i_->ws = PontaWS::Nova(std::move(s));
  } else {
    i_->ws = PontaWS::Nova(beast::tcp_stream(std::move(sock)));
  }
  i_->ws->limite(64 * 1024 * 1024);
  i_->aberto = true;
  // A refused upgrade leaves `aberto` true and `ok` false, which is why `conectado` asks for both.
  // The earlier returns leave `ws` null, and the destructor, `fechar` and `fechamento` check for
  // that.
  i_->ok = i_->rodar(10s, i_->ws->apertarMao("127.0.0.1", alvo, &i_->status), ec) && !ec;
}

ClienteWS::~ClienteWS() {
  if (i_->ws)
    i_->ws->derrubar();
}

bool ClienteWS::conectado() const { return i_->ok && i_->aberto; }
int ClienteWS::status() const { return i_->status; }

// Does nothing on a closed connection. A failed or late write closes it, so a test notices through
// `conectado` rather than through a return value.
void ClienteWS::escrever(const std::string &m, bool binario, std::chrono::seconds prazo) {
  if (!i_->aberto)
    return;
  ErroRede ec;
  i_->rodar(prazo, i_->ws->escrever(m, binario), ec);
  if (ec)
    i_->aberto = false;
}

void ClienteWS::enviarTexto(const std::string &t) { escrever(t, false, 10s); }

// Binárias podem ser grandes (os testes de limite mandam vários MiB).
void ClienteWS::enviarBinario(const std::string &b) { escrever(b, true, 30s); }

void ClienteWS::enviar(const Mensagem &m) { enviarTexto(protocolo::codificar(m)); }

namespace {
struct Lido {
  bool ok = false;
  bool texto = false;
  std::string dados;
};
} // namespace

// Uma leitura que passa do prazo fica pendente e é retomada na próxima chamada: esperar
// "nada chega" não derruba a conexão.
static Lido lerUm(ClienteWS::Impl &i, std::chrono::milliseconds prazo) {
  Lido r;
  if (!i.aberto)
    return r;
  // Starts a read only when none is running and no finished result is waiting; a second one would
  // share `dados` with the first. The buffer lives in Impl because the read may outlast this call.
  if (!i.lendo && !i.pronto) {
    i.lendo = true;
    asio::co_spawn(i.ioc, i.ws->ler(i.dados, i.binaria), [&i](std::exception_ptr, ErroRede e) {
      i.lendo = false;
      i.pronto = true;
      i.ecLido = e;
    });
  }
  i.ioc.restart();
  auto fim = std::chrono::steady_clock::now() + prazo;
  while (!i.pronto && std::chrono::steady_clock::now() < fim)
    i.ioc.run_one_for(fim - std::chrono::steady_clock::now());
  if (!i.pronto)
    return r;
  i.pronto = false;
  if (i.ecLido) {
    // Only a read error clears `aberto`; a timeout leaves it set. `fechamento` depends on this
    // difference to tell the two apart.
    i.aberto = false;
    return r;
  }
  r.ok = true;
  r.texto = !i.binaria;
  r.dados = std::move(i.dados);
  return r;
}

// Consumes one message whatever its kind: a binary one is dropped and gives nullopt, just like a
// timeout or a close. Text that does not decode also fails the test.
std::optional<Mensagem> ClienteWS::receber(std::chrono::milliseconds prazo) {
  auto l = lerUm(*i_, prazo);
  if (!l.ok || !l.texto)
    return std::nullopt;
  auto m = protocolo::decodificar<Mensagem>(l.dados);
  EXPECT_TRUE(m.ok()) << l.dados;
  if (!m)
    return std::nullopt;
  return *m;
}

std::optional<Mensagem> ClienteWS::esperar(const std::string &tipo,
                                           std::chrono::milliseconds prazo) {
  auto fim = std::chrono::steady_clock::now() + prazo;
  while (true) {
    // One deadline covers all the discarded messages: with 5 s given and 1.2 s spent, the next
    // read gets 3.8 s. The cast truncates, so less than 1 ms left counts as expired.
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
        fim - std::chrono::steady_clock::now());
    if (resta <= 0ms)
      return std::nullopt;
    auto m = receber(resta);
    // Any nullopt from `receber` ends the wait, including one caused by a binary message arriving
    // in between.
    if (!m)
      return std::nullopt;
    if (m->Tipo == tipo)
      return m;
  }
}

std::optional<std::string> ClienteWS::receberBinario(std::chrono::milliseconds prazo) {
  auto l = lerUm(*i_, prazo);
  if (!l.ok || l.texto)
    return std::nullopt;
  return l.dados;
}

// Reads and discards messages until a read fails, then reports the close code received, or -1 if
// there was none. nullopt means the connection was still open at the deadline. If it is already
// closed, the answer comes at once.
std::optional<int> ClienteWS::fechamento(std::chrono::milliseconds prazo) {
  auto fim = std::chrono::steady_clock::now() + prazo;
  while (i_->aberto) {
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
        fim - std::chrono::steady_clock::now());
    if (resta <= 0ms)
      return std::nullopt;
    auto l = lerUm(*i_, resta);
    if (!l.ok && i_->aberto)
      return std::nullopt; // prazo
  }
  auto codigo = i_->ws ? i_->ws->recebido().codigo : 0;
  return codigo != 0 ? int(codigo) : -1;
}

void ClienteWS::fechar() {
  if (i_->ws)
    i_->ws->derrubar();
  i_->aberto = false;
}

// ---------------------------------------------------------------- HTTP

RespostaHTTP pedirHTTP(int porta, bool tls, const std::string &metodo, const std::string &alvo,
                       const std::vector<std::pair<std::string, std::string>> &cabecalhos,
                       const std::string &corpo) {
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_client};
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(porta)}, ec);
  RespostaHTTP r;
  if (ec)
    return r;
  http::request<http::string_body> req{http::string_to_verb(metodo), alvo, 11};
  req.set(http::field::host, "127.0.0.1");
  // `set` replaces a field of the same name, so a caller can override Host, and of two equal names
  // the last one stays.
  for (auto &[k, v] : cabecalhos)
    req.set(k, v);
  req.body() = corpo;
  // Must come after the body is assigned, because it derives Content-Length from it.
  req.prepare_payload();
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(256 * 1024 * 1024);
  auto fazer = [&](auto &s) {
    http::write(s, req, ec);
    // Mesmo que a escrita pare no meio (servidor recusou cedo), a resposta pode ter vindo.
    http::read(s, buf, p, ec);
    // Decides by the parsed header and not by `ec`, so a response cut off in its body still
    // reports its status and what arrived. Without a header the status stays 0, as it does when
    // the connection fails.
    if (p.is_header_done()) {
      r.status = p.get().result_int();
      r.corpo = p.get().body();
    }
  };
  timeval tv{10, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (tls) {
    ctx.set_verify_mode(ssl::verify_none);
    beast::ssl_stream<tcp::socket> s(std::move(sock), ctx);
    s.handshake(ssl::stream_base::client, ec);
    if (!ec)
      fazer(s);
  } else {
    fazer(sock);
  }
  return r;
}

// ---------------------------------------------------------------- agente de mentira

Agente Agente::abrir(const ServidorTeste &s, const std::string &papel, const std::string &id,
                     const std::string &nome, const std::string &credencial) {
  Agente a;
  a.id = id;
  a.ws = std::make_unique<ClienteWS>(s.porta(), s.tls(), "/ws");
  EXPECT_TRUE(a.ws->conectado());
  Mensagem m;
  m.Tipo = "ola";
  protocolo::Ola o;
  o.ID = id;
  o.Nome = nome;
  o.Papel = papel;
  o.Modo = "app";
  o.Credencial = credencial;
  o.Versao = protocolo::VersaoProtocolo;
  o.Recursos = {"aviso"};
  if (papel == "tecnico")
    o.Recursos.push_back("segue_sem_login");
  m.Ola = o;
  a.ws->enviar(m);
  // Como o agente de verdade: a primeira mensagem é a resposta, e só "erro" recusa.
  a.resposta = a.ws->receber(10s);
  return a;
}

Cenario Cenario::montar(ServidorTeste &s, int conexoes) {
  Cenario c;
  // The random part keeps e-mails distinct when several scenarios share one server, since each
  // account needs its own.
  c.conta = s.criarConta("tec" + idNo().substr(0, 6) + "@exemplo.com", conexoes);
  // The technician signs in with the account token and the client with its service code. The
  // technician is connected before the list is sent, so it is there to receive the resulting
  // "estado".
  c.tec = Agente::abrir(s, "tecnico", idNo(), "Bancada", c.conta.token);
  EXPECT_TRUE(c.tec.aceito());
  c.cli = Agente::abrir(s, "cliente", idNo(), "Caixa", c.conta.codigo);
  EXPECT_TRUE(c.cli.aceito());
  Mensagem d;
  d.Tipo = "dispositivos";
  protocolo::Dispositivo a;
  a.ID = c.aparelho;
  a.Nome = "Gravador";
  d.Dispositivos = {a};
  c.cli.ws->enviar(d);
  // O técnico só conecta depois de ver o aparelho na lista.
  for (int i = 0; i < 20; ++i) {
    // The first states may predate the device list, so up to 20 are examined, each with the
    // default 5 s wait. A state counts only if this client appears in it with a non-empty list.
    auto e = c.tec.ws->esperar("estado");
    if (!e)
      break;
    for (auto &n : e->Nos)
      if (n.ID == c.cli.id && n.Dispositivos && !n.Dispositivos->empty())
        return c;
  }
  ADD_FAILURE() << "aparelho nao apareceu para o tecnico";
  return c;
}

std::string Cenario::conectar() {
  Mensagem m;
  m.Tipo = "conectar";
  m.No = cli.id;
  m.Dispositivo = aparelho;
  tec.ws->enviar(m);
  // The two notices arrive on separate connections, so the order of these waits does not matter:
  // the second stays queued until it is read.
  auto comp = cli.ws->esperar("compartilhar");
  auto ses = tec.ws->esperar("sessao");
  EXPECT_TRUE(comp && ses);
  // An empty string tells the caller that no session was opened; the expectation above has already
  // recorded the failure.
  if (!comp || !ses)
    return {};
  EXPECT_EQ(comp->Sessao, ses->Sessao);
  EXPECT_EQ(comp->Dispositivo, aparelho);
  EXPECT_EQ(comp->Tecnico, tec.id);
  EXPECT_EQ(ses->No, cli.id);
  EXPECT_EQ(ses->Dispositivo, aparelho);
  EXPECT_EQ(ses->Sessao.size(), 32u);
  return ses->Sessao;
}

std::string Cenario::urlTunel(const std::string &sessao, int canal, const std::string &lado) const {
  // Session "ab12", channel 0 and side "x" give "/tunel?sessao=ab12&canal=0&lado=x". Nothing is
  // percent-encoded, so the values must already be valid in a URL.
  return "/tunel?sessao=" + sessao + "&canal=" + std::to_string(canal) + "&lado=" + lado;
}

} // namespace tavrel::teste

// Benchmarks do tavrel-servidor real, num processo filho:
//   bench_servidor sessoes [N]    memória do servidor por sessão de controle ociosa (ws e TLS)
//   bench_servidor tunel [MiB]    vazão de 1 e 64 túneis pelo servidor ÷ a do socat
//   bench_servidor instancias [N] [S]  uma e duas instâncias atrás do HAProxy (o haproxy.cfg
//                                 entregue) num PostgreSQL descartável: sessões seguras e
//                                 mensagens de controle por segundo, medidas na mesma rodada
// Sem argumentos roda os dois primeiros (N = 10000, 512 MiB por medida); instancias: N = 2000
// sessões ociosas, S = 10 s de troca de mensagens.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "protocolo/mensagens.hpp"
#include "websocket/ponta_beast.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tavrel::websocket::ErroRede;
using tavrel::websocket::PontaWS;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace std::chrono_literals;
using tavrel::protocolo::Mensagem;

namespace {

// Directory shared by the helpers below. main sets it before the first benchmark starts, because
// databases, logs, certificates and port announcements all get paths built from it.
std::string pasta;

// juntarErro: a saída de erro vai para o mesmo arquivo (o HAProxy avisa por ela).
pid_t lancar(const std::vector<std::string> &args, const std::string &saida = "/dev/null",
             bool juntarErro = false) {
  std::fflush(stdout); // o filho não repete o que o pai ainda não escreveu
  pid_t pid = fork();
  if (pid == 0) {
    // The redirection happens in the child only, so the parent keeps its own stdout. Failures
    // leave through _exit, which skips the exit handlers and stdio buffers copied from the parent.
    if (FILE *f = std::freopen(saida.c_str(), "w", stdout); !f)
      _exit(127);
    // Must come after freopen: dup2 copies the descriptor that already points to the file, so both
    // streams share one file offset and do not overwrite each other.
    if (juntarErro)
      dup2(fileno(stdout), 2);
    std::vector<char *> argv;
    for (auto &a : args)
      argv.push_back(const_cast<char *>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer. It returns only when it fails,
    // so reaching the line after it means the program could not be started.
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Runs a command to its end and returns what it wrote to stdout. Each call truncates and reuses
// the same file, so two calls must not overlap.
std::string rodar(const std::vector<std::string> &args) {
  std::string saida = pasta + "/saida.txt";
  int st = 0;
  waitpid(lancar(args, saida), &st, 0);
  std::ifstream f(saida);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Returns only when the child has ended and been reaped, so a caller may go on to stop whatever
// that child depended on.
void parar(pid_t pid) {
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
}

// Resident memory as Linux reports it in /proc. stol skips the padding after the label and stops
// at the unit. The result is 0 when the process is gone or the line is absent.
long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string linha;
  while (std::getline(f, linha))
    if (linha.rfind("VmRSS:", 0) == 0)
      return std::stol(linha.substr(6));
  return 0;
}

// Wraps a subcommand for the server binary: {"token", email} becomes binary, token, email,
// --banco, banco. The vector is taken by value because it is extended here.
std::string administrar(std::vector<std::string> a, const std::string &banco) {
  a.insert(a.begin(), TAVREL_SERVIDOR_BIN);
  a.push_back("--banco");
  a.push_back(banco);
  return rodar(a);
}

// Conta nova com saldo: devolve {token de login, código de atendimento}.
std::pair<std::string, std::string> contaNova(const std::string &email, const std::string &banco) {
  // Scans the output word by word and takes the word after "codigo", so the layout of the lines
  // does not matter. Without that word the code stays empty.
  std::istringstream l(administrar({"criar-conta", email, "senha-de-bench"}, banco));
  std::string p, codigo;
  while (l >> p)
    if (p == "codigo")
      l >> codigo;
  administrar({"conexoes", email, "1000"}, banco);
  std::string token = administrar({"token", email}, banco);
  // Trims the trailing newlines. With empty output find_last_not_of gives npos, npos + 1 wraps to
  // 0, and the token simply stays empty.
  token.erase(token.find_last_not_of("\n") + 1);
  return {token, codigo};
}

// Ties a server process to a scope: the constructor returns only once the listening port is known,
// and the destructor stops the process and waits for it.
struct Servidor {
  pid_t pid = -1;
  int porta = 0;
  bool tls = false;
  std::string banco;
  // bancoUrl: postgresql://... (várias instâncias podem dividi-lo); vazio: um SQLite na pasta.
  Servidor(bool comTls, const std::string &nome, const std::string &bancoUrl = {},
           const std::string &instancia = {})
      : tls(comTls), banco(bancoUrl.empty() ? pasta + "/" + nome + ".db" : bancoUrl) {
    // The server is told to listen on port 0, so the system picks the port and this file is how
    // the number gets back here.
    std::string anuncio = pasta + "/" + nome + ".portas";
    std::vector<std::string> a = {
        TAVREL_SERVIDOR_BIN,        "--banco", banco, "--anunciar", anuncio, "--log",
        pasta + "/" + nome + ".log"};
    if (!instancia.empty()) {
      a.push_back("--instancia");
      a.push_back(instancia);
    }
    // Um certificado só: as instâncias atrás do HAProxy são conferidas por ele.
    if (tls && access((pasta + "/cert.pem").c_str(), R_OK) != 0)
      rodar({TAVREL_SERVIDOR_BIN, "certificado", pasta + "/cert.pem", pasta + "/chave.pem"});
    if (tls) {
      for (auto x :
           {"--certificado", "cert.pem", "--chave", "chave.pem", "--escutar", "127.0.0.1:0"})
        a.push_back(std::string(x).find(".pem") != std::string::npos ? pasta + "/" + x : x);
    } else {
      a.push_back("--dev-sem-tls");
      a.push_back("127.0.0.1:0");
    }
    pid = lancar(a);
    // Waits up to 200 x 50 ms = 10 s. The file holds a word and then the port; until both can be
    // read porta stays 0 and the loop tries again.
    for (int i = 0; i < 200 && porta == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream f(anuncio);
      std::string t;
      f >> t >> porta;
    }
    if (porta == 0) {
      std::cerr << "servidor nao subiu\n";
      std::exit(1);
    }
  }
  ~Servidor() { parar(pid); }
  std::pair<std::string, std::string> conta(const std::string &email) {
    return contaNova(email, banco);
  }
};

// Um WebSocket cliente, sobre TCP ou TLS.
using Ws = PontaWS;

// Uma falha vira exceção, como nas operações do Asio com use_awaitable.
asio::awaitable<void> ok(asio::awaitable<ErroRede> op) {
  if (auto ec = co_await std::move(op))
    throw boost::system::system_error(ec);
}

// One client context for all TLS connections, built on first use. Peer verification is off: the
// servers are on loopback and use a certificate generated for this run.
ssl::context &contextoTls() {
  static ssl::context c = [] {
    ssl::context x(ssl::context::tls_client);
    x.set_verify_mode(ssl::verify_none);
    return x;
  }();
  return c;
}

// Builds the connection from the bottom up: TCP, TLS if asked for, then the WebSocket handshake.
// Any step that fails throws, so a returned pointer has completed its handshake. alvo is taken by
// value so that the coroutine owns it across suspensions.
asio::awaitable<std::shared_ptr<Ws>> abrir(int porta, bool tls, std::string alvo) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), (unsigned short)porta},
                              use_awaitable);
  sock.set_option(tcp::no_delay(true));
  std::shared_ptr<Ws> w;
  if (tls) {
    tavrel::websocket::SocketTls t(beast::tcp_stream(std::move(sock)), contextoTls());
    co_await t.async_handshake(ssl::stream_base::client, use_awaitable);
    w = PontaWS::Nova(std::move(t));
  } else {
    w = PontaWS::Nova(beast::tcp_stream(std::move(sock)));
  }
  w->limite(16 << 20);
  w->fragmentar(false);
  co_await ok(w->apertarMao("127.0.0.1", alvo, nullptr));
  co_return w;
}

asio::awaitable<void> escreverTexto(Ws &w, std::string t) { co_await ok(w.escrever(t, false)); }

// Drops messages that do not decode or have another type; with an empty tipo the first one that
// decodes is returned. There is no time limit: the wait ends with a match or with the exception of
// a failed read.
asio::awaitable<Mensagem> lerMensagem(Ws &w, std::string tipo = {}) {
  while (true) {
    std::string t;
    bool binaria = false;
    co_await ok(w.ler(t, binaria));
    auto m = tavrel::protocolo::decodificar<Mensagem>(t);
    if (m && (tipo.empty() || m->Tipo == tipo))
      co_return *m;
  }
}

// The credential depends on the role: callers pass the login token for "tecnico" and the account
// code for "cliente", the two values contaNova returns.
Mensagem ola(const std::string &papel, const std::string &id, const std::string &cred) {
  Mensagem m;
  m.Tipo = "ola";
  tavrel::protocolo::Ola o;
  o.ID = id;
  o.Nome = "PC " + id.substr(0, 6);
  o.Papel = papel;
  o.Modo = "app";
  o.Credencial = cred;
  o.Versao = 5;
  o.Recursos = {"aviso"};
  m.Ola = o;
  return m;
}

// Gives 32 characters, the prefix and 31 zero-padded digits: idNo(7, 'c') is "c", thirty zeros and
// "7". Different prefixes keep groups of nodes with the same numbers apart.
std::string idNo(int n, char prefixo) {
  char b[40];
  std::snprintf(b, sizeof b, "%c%031d", prefixo, n);
  return b;
}

// Segura a leitura pendente de uma sessão ociosa, como um agente faria.
asio::awaitable<void> segurar(std::shared_ptr<Ws> w) {
  std::string t;
  bool binaria = false;
  // Calls ler without ok, so a connection that falls ends the coroutine quietly instead of
  // throwing. The shared_ptr parameter keeps the object alive while the read is pending.
  while (!co_await w->ler(t, binaria)) {
  }
}

// Estimates memory per idle session from the growth of the server's resident memory. The 100
// warm-up sessions open before the first reading, so costs paid once at the start are not charged
// to the n that follow.
void medirSessoes(int n, bool tls) {
  Servidor sv(tls, tls ? "sessoes-tls" : "sessoes-ws");
  const int contas = 10;
  std::vector<std::string> codigos;
  for (int i = 0; i < contas; ++i)
    codigos.push_back(sv.conta("bench" + std::to_string(i) + "@exemplo.com").second);

  asio::io_context ioc(1);
  std::vector<std::shared_ptr<Ws>> abertas;
  int prontas = 0, falhas = 0;
  // Only queues the coroutines; they run when rodarAte drives the io_context. i is captured by
  // value because the loop has moved on by then. Each session adds one to prontas, either at its
  // end or in the completion handler when it threw.
  auto abrirLote = [&](int de, int ate) {
    for (int i = de; i < ate; ++i)
      asio::co_spawn(
          ioc,
          [&, i]() -> asio::awaitable<void> {
            auto w = co_await abrir(sv.porta, tls, "/ws");
            co_await escreverTexto(*w, tavrel::protocolo::codificar(
                                           ola("cliente", idNo(i, 'c'), codigos[i % contas])));
            auto r = co_await lerMensagem(*w);
            if (r.Tipo == "erro")
              ++falhas;
            abertas.push_back(w);
            ++prontas;
            asio::co_spawn(ioc, segurar(w), asio::detached);
          },
          [&](std::exception_ptr e) {
            if (e) {
              ++falhas;
              ++prontas;
            }
          });
  };
  auto rodarAte = [&](int alvo) {
    // Failed sessions count in prontas too, so this loop also ends when some of them do not open.
    while (prontas < alvo)
      ioc.run_one();
    // Drena o que resta (os "estado" que seguem cada "ola").
    auto fim = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < fim)
      ioc.run_for(100ms);
  };
  const int aquecimento = 100;
  abrirLote(0, aquecimento);
  rodarAte(aquecimento);
  long antes = rssKiB(sv.pid);
  const int lote = 500;
  // With n = 10000 the batches run from 100 to 10100 in steps of 500, 20 in all. Each one includes
  // the 2 s drain of rodarAte, so this phase takes at least 40 s.
  for (int i = aquecimento; i < aquecimento + n; i += lote) {
    abrirLote(i, std::min(i + lote, aquecimento + n));
    rodarAte(std::min(i + lote, aquecimento + n));
  }
  long depois = rssKiB(sv.pid);
  // The divisor is the n requested sessions, without the warm-up: a growth of 320000 KiB over
  // 10000 sessions gives 32 KiB each.
  double porSessao = double(depois - antes) / n;
  std::printf("sessoes ociosas (%s): %d abertas, %d falhas; servidor %ld -> %ld KiB; "
              "%.1f KiB por sessao (meta <= 64 KiB)\n",
              tls ? "TLS 1.3" : "ws", n, falhas, antes, depois, porSessao);
  // Dropping the connections makes the reads held by segurar fail, and the short run after it lets
  // those coroutines finish before the io_context is destroyed.
  for (auto &w : abertas)
    w->derrubar();
  ioc.run_for(500ms);
}

// Manda `bytes` em mensagens de 32781 bytes (um quadro do fluxo retomável por mensagem).
asio::awaitable<void> mandar(std::shared_ptr<Ws> w, std::size_t bytes) {
  std::string m(32781, 'x');
  // Sends whole messages until the sum reaches bytes, so the last one may pass it: 512 MiB takes
  // 16378 messages. receber uses the same rule, so with equal message sizes both sides stop at the
  // same count.
  for (std::size_t enviado = 0; enviado < bytes; enviado += m.size())
    co_await ok(w->escrever(m, true));
}

asio::awaitable<void> receber(std::shared_ptr<Ws> w, std::size_t bytes, int &faltam) {
  std::string m;
  bool binaria = false;
  for (std::size_t recebido = 0; recebido < bytes; recebido += m.size())
    co_await ok(w->ler(m, binaria));
  // Reached only after the whole share has arrived. A plain int is enough because all these
  // coroutines run on the single thread that drives the io_context.
  --faltam;
}

// Servidor WebSocket que só consome (o destino do socat).
asio::awaitable<void> sumidouro(tcp::acceptor &a, std::size_t bytes, int &faltam) {
  // Each connection gets its own coroutine, so 64 tunnels are consumed side by side. The accept
  // loop has no end of its own; medirSocat stops the io_context to leave it.
  while (true) {
    tcp::socket s = co_await a.async_accept(use_awaitable);
    asio::co_spawn(
        a.get_executor(),
        [s = std::move(s), bytes, &faltam]() mutable -> asio::awaitable<void> {
          std::shared_ptr<Ws> w = PontaWS::Nova(beast::tcp_stream(std::move(s)));
          w->limite(16 << 20);
          co_await ok(w->aceitar());
          co_await receber(w, bytes, faltam);
        },
        asio::detached);
  }
}

// Sets up a technician and a client through the control channel, opens both ends of every tunnel,
// then times the payload from one end to the other. Returns MiB/s.
double medirRelay(Servidor &sv, int tuneis, std::size_t total) {
  asio::io_context ioc(1);
  double segundos = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        // Survives between calls because the same server and database serve several measurements:
        // each call needs an account e-mail and node ids not used before.
        static int rodada = 0;
        ++rodada;
        auto [token, codigo] = sv.conta("tunel" + std::to_string(rodada) + "@exemplo.com");
        auto tec = co_await abrir(sv.porta, false, "/ws");
        co_await escreverTexto(
            *tec, tavrel::protocolo::codificar(ola("tecnico", idNo(rodada, 't'), token)));
        co_await lerMensagem(*tec);
        auto cli = co_await abrir(sv.porta, false, "/ws");
        co_await escreverTexto(
            *cli, tavrel::protocolo::codificar(ola("cliente", idNo(rodada, 'd'), codigo)));
        co_await lerMensagem(*cli);
        Mensagem d;
        d.Tipo = "dispositivos";
        d.Dispositivos.resize(1);
        d.Dispositivos[0].ID = "aparelho";
        co_await escreverTexto(*cli, tavrel::protocolo::codificar(d));
        // Asks for the connection only after the technician has seen a node with a non-empty
        // device list, which shows that the client's announcement got through.
        while (true) {
          auto e = co_await lerMensagem(*tec, "estado");
          bool visto = false;
          for (auto &n : e.Nos)
            visto = visto || (n.Dispositivos && !n.Dispositivos->empty());
          if (visto)
            break;
        }
        Mensagem c;
        c.Tipo = "conectar";
        c.No = idNo(rodada, 'd');
        c.Dispositivo = "aparelho";
        co_await escreverTexto(*tec, tavrel::protocolo::codificar(c));
        auto s = co_await lerMensagem(*tec, "sessao");
        // Background reading starts after the last lerMensagem on these two connections; earlier,
        // two reads would compete for the same messages.
        asio::co_spawn(ioc, segurar(cli), asio::detached);
        asio::co_spawn(ioc, segurar(tec), asio::detached);
        std::vector<std::shared_ptr<Ws>> lados;
        // The inner loop fixes the layout: lados[2 * i] is the "tecnico" end and lados[2 * i + 1]
        // the "dono" end of channel i + 1. For i = 3 that is 6 and 7, channel 4.
        for (int canal = 1; canal <= tuneis; ++canal)
          for (auto lado : {"tecnico", "dono"})
            lados.push_back(co_await abrir(
                sv.porta, false,
                "/tunel?sessao=" + s.Sessao + "&canal=" + std::to_string(canal) + "&lado=" + lado));
        int faltam = tuneis;
        const std::size_t cada = total / tuneis;
        // Starts after all connections are open, so handshakes stay out of the figure. The load is
        // split, not multiplied: 512 MiB over 64 tunnels is 8 MiB each.
        auto inicio = std::chrono::steady_clock::now();
        for (int i = 0; i < tuneis; ++i) {
          asio::co_spawn(ioc, mandar(lados[2 * i], cada), asio::detached);
          asio::co_spawn(ioc, receber(lados[2 * i + 1], cada, faltam), asio::detached);
        }
        asio::steady_timer t(ioc);
        // Waiting on the timer suspends this coroutine and frees the only thread for the
        // transfers. The price is about a millisecond of precision at the end.
        while (faltam > 0) {
          t.expires_after(1ms);
          co_await t.async_wait(use_awaitable);
        }
        segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
        // Needed for ioc.run() to return: the control connections still have reads pending in
        // segurar, and these end only when the connection falls.
        for (auto &l : lados)
          l->derrubar();
        for (auto &w : {tec, cli})
          w->derrubar();
      },
      asio::detached);
  ioc.run();
  return total / segundos / (1 << 20);
}

// Same load as medirRelay, but through socat to a consumer in this process. In both cases sender
// and receiver share one thread, so the two figures carry the same client cost.
double medirSocat(int tuneis, std::size_t total) {
  asio::io_context ioc(1);
  tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  int destino = a.local_endpoint().port();
  // Porta livre para o socat escutar.
  int porta = 0;
  {
    // Port 0 makes the system choose a free number. The acceptor closes at the end of the block,
    // which releases the port before socat binds to it.
    tcp::acceptor livre(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    porta = livre.local_endpoint().port();
  }
  pid_t socat =
      lancar({"socat", "TCP-LISTEN:" + std::to_string(porta) + ",bind=127.0.0.1,fork,reuseaddr",
              "TCP:127.0.0.1:" + std::to_string(destino)});
  // Gives socat time to start listening, since abrir tries to connect only once.
  std::this_thread::sleep_for(300ms);
  const std::size_t cada = total / tuneis;
  int faltam = tuneis;
  asio::co_spawn(ioc, sumidouro(a, cada, faltam), asio::detached);
  double segundos = 0;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::vector<std::shared_ptr<Ws>> lados;
        for (int i = 0; i < tuneis; ++i)
          lados.push_back(co_await abrir(porta, false, "/"));
        auto inicio = std::chrono::steady_clock::now();
        for (auto &l : lados)
          asio::co_spawn(ioc, mandar(l, cada), asio::detached);
        asio::steady_timer t(ioc);
        while (faltam > 0) {
          t.expires_after(1ms);
          co_await t.async_wait(use_awaitable);
        }
        segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
        // sumidouro is still waiting for another connection, so without this call ioc.run() would
        // not return.
        ioc.stop();
      },
      asio::detached);
  ioc.run();
  parar(socat);
  return total / segundos / (1 << 20);
}

void medirTuneis(std::size_t mib) {
  Servidor sv(false, "tunel");
  for (int tuneis : {1, 64}) {
    const std::size_t total = mib << 20;
    // Duas rodadas alternadas; vale a melhor de cada, para o ruído da máquina pesar menos.
    double relay = 0, socat = 0;
    for (int r = 0; r < 2; ++r) {
      socat = std::max(socat, medirSocat(tuneis, total));
      relay = std::max(relay, medirRelay(sv, tuneis, total));
    }
    std::printf(
        "tuneis: %2d; relay %.0f MiB/s; socat %.0f MiB/s; relay/socat = %.2f (meta >= 0.8)\n",
        tuneis, relay, socat, relay / socat);
  }
}

// ---- Várias instâncias atrás do HAProxy, num PostgreSQL ----

// Um PostgreSQL descartável (scripts/postgres-teste), parado no fim.
struct Postgres {
  std::string arquivo = pasta + "/postgres.txt", url;
  Postgres() {
    rodar({TAVREL_POSTGRES_TESTE, "--ctest", arquivo, "iniciar"});
    std::ifstream f(arquivo);
    std::string local;
    // The connection URL is on the second line of the file; the first is read only to get past it.
    std::getline(f, local);
    std::getline(f, url);
    if (url.empty()) {
      std::cerr << "o PostgreSQL de teste nao subiu (o pacote postgresql esta instalado?)\n";
      std::exit(1);
    }
  }
  ~Postgres() { rodar({TAVREL_POSTGRES_TESTE, "--ctest", arquivo, "parar"}); }
};

int portaLivre() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// n instâncias (1 ou 2) atrás do HAProxy com o haproxy.cfg entregue. Com uma, os dois
// servidores do arquivo apontam para ela: o caminho pelo balanceador é o mesmo nas duas medidas.
struct Balanceado {
  std::vector<std::unique_ptr<Servidor>> instancias;
  pid_t haproxy = -1;
  int porta = 0;
  std::string rotulo;
  Balanceado(int n, const std::string &banco, const std::string &r) : rotulo(r) {
    for (int i = 0; i < n; ++i) {
      const std::string nome(1, char('a' + i));
      // For r = "duas" the first instance has files named "duas-a" and instance name "duasa".
      // repassadas rebuilds both forms, so they must change together.
      instancias.push_back(std::make_unique<Servidor>(true, r + "-" + nome, banco, r + nome));
    }
    {
      // Joins certificate and key, in that order, into the file HAProxy loads. The inner block
      // closes the stream, so the contents are on file before HAProxy starts.
      std::ofstream pem(pasta + "/haproxy.pem");
      for (auto f : {"/cert.pem", "/chave.pem"}) {
        std::ifstream in(pasta + f);
        pem << in.rdbuf();
      }
    }
    porta = portaLivre();
    auto end = [&](int i) { return "127.0.0.1:" + std::to_string(instancias[i]->porta); };
    // env sets the variables used by the configuration and then turns into haproxy under the same
    // pid; -db keeps it in the foreground, so the stored pid is the one to signal later.
    haproxy = lancar({"env", "TAVREL_ESCUTAR=127.0.0.1:" + std::to_string(porta),
                      "TAVREL_PEM=" + pasta + "/haproxy.pem", "TAVREL_CA=" + pasta + "/cert.pem",
                      "TAVREL_NOME=localhost", "TAVREL_A=" + end(0), "TAVREL_B=" + end(n - 1),
                      "haproxy", "-db", "-f", TAVREL_HAPROXY_CFG},
                     pasta + "/haproxy-" + r + ".log", true);
    for (int i = 0; i < 200; ++i) {
      asio::io_context ioc;
      tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), (unsigned short)porta}, ec);
      if (!ec)
        return;
      std::this_thread::sleep_for(50ms);
    }
    std::cerr << "o haproxy nao subiu (veja " << pasta << "/haproxy-" << r << ".log)\n";
    std::exit(1);
  }
  // The balancer stops first, so it is no longer forwarding when the instances behind it go down.
  ~Balanceado() {
    parar(haproxy);
    instancias.clear();
  }
  long rssKiB() const {
    long t = 0;
    for (auto &i : instancias)
      t += ::rssKiB(i->pid);
    return t;
  }
  // Sessões de controle repassadas ao lar em outra instância (pelo log de cada uma).
  std::pair<int, int> repassadas() const {
    int total = 0, outras = 0;
    for (std::size_t i = 0; i < instancias.size(); ++i) {
      std::ifstream f(pasta + "/" + rotulo + "-" + char('a' + i) + ".log");
      std::string l;
      // The closing parenthesis makes the name match to its end. A session line in duas-a.log
      // without "lar duasa)" counts as having its home elsewhere.
      const std::string meu = "lar " + rotulo + char('a' + i) + ")";
      while (std::getline(f, l))
        if (l.find("nesta instancia") != std::string::npos) {
          ++total;
          outras += l.find(meu) == std::string::npos;
        }
    }
    return {total, outras};
  }
};

struct Contas {
  std::vector<std::string> codigosOciosos;                // contas só com clientes ociosos
  std::vector<std::pair<std::string, std::string>> pares; // token e código, um par cada
};

struct Figuras {
  int seguras = 0, falhas = 0;
  double aberturasPorSegundo = 0, kibPorSessao = 0;
  long trocas = 0;
  double segundos = 0, medianaMs = 0, mediaMs = 0;
  // First the sessions found in the logs, then how many of them had their home in another
  // instance.
  std::pair<int, int> repassadas;
};

// Segura uma sessão aberta até ela cair, descontando-a de `vivas` no fim.
asio::awaitable<void> segurarContando(std::shared_ptr<Ws> w, int &vivas) {
  // segurar does not throw when the connection falls, so the count below it is always adjusted.
  co_await segurar(w);
  --vivas;
}

// O cliente muda a lista de aparelhos e espera o técnico da conta receber o "estado" com ela: uma
// mensagem de controle de cada lado por troca (entre instâncias, pelo barramento).
asio::awaitable<void> trocar(std::shared_ptr<Ws> tec, std::shared_ptr<Ws> cli,
                             std::chrono::steady_clock::time_point fim, long &trocas,
                             std::vector<double> &tempos) {
  for (int i = 0; std::chrono::steady_clock::now() < fim; ++i) {
    Mensagem d;
    d.Tipo = "dispositivos";
    d.Dispositivos.resize(1);
    d.Dispositivos[0].ID = "aparelho";
    // The name changes on every round, so an "estado" left over from an earlier exchange is not
    // taken for the answer to this one.
    d.Dispositivos[0].Nome = "n" + std::to_string(i);
    auto t0 = std::chrono::steady_clock::now();
    co_await escreverTexto(*cli, tavrel::protocolo::codificar(d));
    for (bool visto = false; !visto;) {
      auto e = co_await lerMensagem(*tec, "estado");
      for (auto &n : e.Nos)
        visto = visto || (n.Dispositivos && !n.Dispositivos->empty() &&
                          (*n.Dispositivos)[0].Nome == d.Dispositivos[0].Nome);
    }
    ++trocas;
    tempos.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
}

void fecharTodas(std::vector<std::shared_ptr<Ws>> &ws) {
  for (auto &w : ws)
    w->derrubar();
  ws.clear();
}

// Opens n idle sessions, checks how many survive, and measures message exchange while they stay
// open. prefixo and the two characters after it name the nodes: 'p' uses p, q and r, 'x' uses x, y
// and z, so the two runs on one database share no ids.
Figuras medirBalanceado(Balanceado &g, const Contas &contas, int n, int segundos, char prefixo) {
  Figuras r;
  asio::io_context ioc(1);
  std::vector<std::shared_ptr<Ws>> abertas;
  int prontas = 0, vivas = 0;
  auto abrirLote = [&](int de, int ate) {
    for (int i = de; i < ate; ++i)
      asio::co_spawn(
          ioc,
          [&, i]() -> asio::awaitable<void> {
            auto w = co_await abrir(g.porta, true, "/ws");
            const auto &cod = contas.codigosOciosos[std::size_t(i) % contas.codigosOciosos.size()];
            co_await escreverTexto(
                *w, tavrel::protocolo::codificar(ola("cliente", idNo(i, prefixo), cod)));
            auto m = co_await lerMensagem(*w);
            // Counted before the error check so that a refused session counts once: co_return ends
            // normally and the completion handler adds nothing.
            ++prontas;
            if (m.Tipo == "erro") {
              ++r.falhas;
              co_return;
            }
            abertas.push_back(w);
            ++vivas;
            asio::co_spawn(ioc, segurarContando(w, vivas), asio::detached);
          },
          [&](std::exception_ptr e) {
            if (e) {
              ++r.falhas;
              ++prontas;
            }
          });
  };
  long antes = g.rssKiB();
  auto inicio = std::chrono::steady_clock::now();
  const int lote = 200;
  // There is no drain between batches here, because the opening rate is being timed: n = 2000
  // makes ten batches back to back.
  for (int i = 0; i < n; i += lote) {
    abrirLote(i, std::min(i + lote, n));
    while (prontas < std::min(i + lote, n))
      ioc.run_one();
  }
  r.aberturasPorSegundo =
      n / std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  // Seguras: as que seguem abertas depois de um tempo ociosas (o "estado" de cada uma chega).
  ioc.run_for(3s);
  // Sessions that fell during the 3 s have already been taken off vivas by segurarContando.
  r.seguras = vivas;
  r.kibPorSessao = double(g.rssKiB() - antes) / std::max(1, vivas);

  // Troca de mensagens: cada par (técnico e cliente de uma conta) entra pelo balanceador.
  std::vector<std::shared_ptr<Ws>> pares;
  int prontos = 0;
  for (std::size_t k = 0; k < contas.pares.size(); ++k)
    asio::co_spawn(
        ioc,
        [&, k]() -> asio::awaitable<void> {
          auto tec = co_await abrir(g.porta, true, "/ws");
          co_await escreverTexto(
              *tec, tavrel::protocolo::codificar(
                        ola("tecnico", idNo(int(k), char(prefixo + 1)), contas.pares[k].first)));
          co_await lerMensagem(*tec);
          auto cli = co_await abrir(g.porta, true, "/ws");
          co_await escreverTexto(
              *cli, tavrel::protocolo::codificar(
                        ola("cliente", idNo(int(k), char(prefixo + 2)), contas.pares[k].second)));
          co_await lerMensagem(*cli);
          // Only the client gets a background reader; the technician's messages are read by
          // trocar. The two push_back calls have no suspension between them, so each pair stays
          // adjacent even with many coroutines running.
          asio::co_spawn(ioc, segurar(cli), asio::detached);
          pares.push_back(tec);
          pares.push_back(cli);
        },
        [&](std::exception_ptr e) {
          ++prontos;
          if (e)
            std::fprintf(stderr, "um par nao entrou\n");
        });
  while (prontos < int(contas.pares.size()))
    ioc.run_one();
  std::vector<double> tempos;
  const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(segundos);
  inicio = std::chrono::steady_clock::now();
  int acabaram = 0;
  // Even positions hold technicians and odd ones their clients. An exchange that ends by exception
  // also counts in acabaram, so the wait below finishes.
  for (std::size_t k = 0; k < pares.size(); k += 2)
    asio::co_spawn(ioc, trocar(pares[k], pares[k + 1], fim, r.trocas, tempos),
                   [&](std::exception_ptr) { ++acabaram; });
  while (acabaram < int(pares.size() / 2))
    ioc.run_one();
  // Measured rather than taken from the argument: trocar checks the deadline only before a new
  // exchange, so the last ones end after it.
  r.segundos = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  if (!tempos.empty()) {
    for (double t : tempos)
      r.mediaMs += t / double(tempos.size());
    // Places only the middle element, without a full sort. With an even count it is the upper of
    // the two: for 1, 2, 3 and 10 the result is 3.
    std::nth_element(tempos.begin(), tempos.begin() + tempos.size() / 2, tempos.end());
    r.medianaMs = tempos[tempos.size() / 2];
  }
  r.repassadas = g.repassadas();
  fecharTodas(pares);
  fecharTodas(abertas);
  ioc.run_for(500ms);
  return r;
}

void medirInstancias(int n, int segundos) {
  // Declared first so that it is destroyed last, after the instances that use the database.
  Postgres pg;
  std::printf("PostgreSQL descartavel em %s\n", pg.url.c_str());
  Contas contas;
  const int ociosas = 20, pares = 20;
  for (int i = 0; i < ociosas; ++i)
    contas.codigosOciosos.push_back(
        contaNova("ociosa" + std::to_string(i) + "@exemplo.com", pg.url).second);
  for (int i = 0; i < pares; ++i)
    contas.pares.push_back(contaNova("par" + std::to_string(i) + "@exemplo.com", pg.url));

  Figuras f[2];
  for (int q = 1; q <= 2; ++q) {
    // Lives for one iteration, so the single-instance set is shut down before the pair starts.
    // Both runs use the same accounts.
    Balanceado g(q, pg.url, q == 1 ? "uma" : "duas");
    f[q - 1] = medirBalanceado(g, contas, n, segundos, q == 1 ? 'p' : 'x');
  }
  for (int q = 1; q <= 2; ++q) {
    const Figuras &x = f[q - 1];
    // Each exchange counts as two control messages, one sent by the client and one received by the
    // technician: 500 exchanges in 10 s are reported as 100/s.
    std::printf("%d instancia(s) atras do haproxy: sessoes seguras %d de %d (%d falhas), abertas a "
                "%.0f/s, %.1f KiB por sessao nas instancias; mensagens de controle %.0f/s (%ld "
                "trocas cliente->tecnico em %.1f s com %d pares, mediana %.2f ms, media %.2f ms); "
                "sessoes repassadas a outra instancia: %d de %d\n",
                q, x.seguras, n, x.falhas, x.aberturasPorSegundo, x.kibPorSessao,
                2 * x.trocas / x.segundos, x.trocas, x.segundos, pares, x.medianaMs, x.mediaMs,
                x.repassadas.second, x.repassadas.first);
  }
  // The lower bounds in the divisors avoid a division by zero when the single-instance run kept no
  // session or completed no exchange.
  std::printf("duas / uma: sessoes seguras %.2f; mensagens de controle por segundo %.2f\n",
              double(f[1].seguras) / std::max(1, f[0].seguras),
              (f[1].trocas / f[1].segundos) / std::max(1e-9, f[0].trocas / f[0].segundos));
}

} // namespace

int main(int argc, char **argv) {
  // Writing to a closed connection then returns an error instead of killing the process. An
  // ignored signal stays ignored across exec, so the children start that way too.
  std::signal(SIGPIPE, SIG_IGN);
  char modelo[] = "/tmp/tavrel-bench-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  pasta = mkdtemp(modelo);
  std::string modo = argc > 1 ? argv[1] : "";
  if (modo.empty() || modo == "sessoes") {
    int n = argc > 2 ? std::atoi(argv[2]) : 10000;
    medirSessoes(n, false);
    medirSessoes(n, true);
  }
  if (modo.empty() || modo == "tunel")
    medirTuneis(argc > 2 && modo == "tunel" ? std::atoi(argv[2]) : 512);
  if (modo == "instancias")
    medirInstancias(argc > 2 ? std::atoi(argv[2]) : 2000, argc > 3 ? std::atoi(argv[3]) : 10);
  // The children were stopped by the functions above before the folder goes. Paths that leave
  // through std::exit do not get here, so the logs named in their messages remain.
  std::string cmd = "rm -rf '" + pasta + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}

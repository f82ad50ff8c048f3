/*
 * Stages a whole device session on one machine and measures it. Cena creates a temporary folder, a
 * certificate and an account, starts the relay server (one process, or several instances behind
 * HAProxy) and then the technician and client agents, each wrapped in a Processo that sends
 * commands by stdin and collects JSON lines from stdout. The steps build on each other: Montar
 * fills in the URL and digest, entrarTecnico obtains the service code, juntarCliente uses it and
 * learns the client's id, and conectar needs that id. Success is judged by observed effects: agent
 * states, the virtual controller's ports and log lines. PortaSerial then opens the attached port's
 * socket, and ecoar and idasEVoltas push checkable bytes through it for throughput and latency.
 */
#include "cena.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "comum/processo.hpp"
#include "usbenum/vhci_linux.hpp"

namespace tavrel::cena {

namespace {

using Relogio = std::chrono::steady_clock;

// Reads errno, so it must run right after the failing call, before anything else can overwrite it.
Erro erroSistema(const std::string &onde) {
  return Erro(onde + ": " + std::error_code(errno, std::generic_category()).message());
}

// Um byte do fluxo de teste: função só da semente e da posição, para o leitor conferir sem
// guardar o que foi escrito.
std::uint64_t misturar(std::uint64_t x) {
  // Each step (adding a constant, xor with a right shift, multiplying by an odd number) can be
  // undone modulo 2^64, so two different inputs never give the same word.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void preencher(std::span<std::uint8_t> b, std::uint64_t inicio, std::uint32_t semente) {
  // Uma mistura por palavra de 8 bytes, escrita inteira no meio do bloco: no benchmark, gerar
  // e conferir o fluxo não pode custar mais que levá-lo.
  auto palavra = [&](std::uint64_t k) {
    // k >> 3 numbers the 8-byte word holding position k. The seed sits from bit 40 up, so it
    // doesn't overlap the word number for positions below 2^43 bytes (8 TiB).
    return misturar((std::uint64_t(semente) << 40) ^ (k >> 3));
  };
  std::size_t i = 0;
  // Byte k of the stream is byte k % 8 of its word, lowest first. This defines the stream; the
  // faster loop below has to produce the same bytes.
  auto byte = [&](std::size_t j) {
    std::uint64_t k = inicio + j;
    b[j] = std::uint8_t(palavra(k) >> ((k & 7) * 8));
  };
  // Go byte by byte up to a word boundary. With inicio = 5 and 20 bytes, this writes positions 5
  // to 7, the next loop writes two words (8 to 23), and the last loop writes position 24.
  for (; i < b.size() && (inicio + i) % 8 != 0; ++i)
    byte(i);
  // Copying a word straight from memory matches the byte order above only on a little-endian
  // machine; elsewhere the last loop does all the work and gives the same stream.
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= b.size(); i += 8) {
      std::uint64_t p = palavra(inicio + i);
      std::memcpy(b.data() + i, &p, 8);
    }
  }
  for (; i < b.size(); ++i)
    byte(i);
}

// VID e PID do id do Windows do aparelho.
std::pair<std::string, std::string> vidPid(const std::string &id) {
  // Static, so the expression is compiled once. An id that doesn't match gives two empty strings.
  static const std::regex padrao("VID_([0-9A-F]{4})&PID_([0-9A-F]{4})", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(id, m, padrao))
    return {};
  return {m[1], m[2]};
}

// Finds the port by VID and PID alone and takes the first started match, so two attached devices
// with the same pair can't be told apart here.
std::optional<int> portaAnexada(const std::string &id) {
  auto [vid, pid] = vidPid(id);
  for (const auto &p : vhci::portas())
    if (p.iniciado && p.VID == vid && p.PID == pid)
      return p.numero;
  return std::nullopt;
}

// First client node other than the agent that reported the state. The pointer refers into estado,
// which must outlive it; null means no such node or no node list yet.
const Json *noCliente(const Json &estado) {
  if (!estado.contains("nos") || !estado["nos"].is_array())
    return nullptr;
  for (const auto &n : estado["nos"])
    if (n.value("papel", "") == "cliente" && n.value("id", "") != estado.value("meu_id", ""))
      return &n;
  return nullptr;
}

} // namespace

// ---- Processo ----

struct Leitura {
  // Guards all the fields below, which the reader thread fills and Processo reads.
  std::mutex mu;
  std::condition_variable cv;
  // Lines not yet examined; esperar removes them as it goes.
  std::deque<Json> linhas;
  // Last line that had a "conectado" key. It is kept apart from the queue, so it survives after
  // esperar consumes that line.
  Json estado;
  // Set when stdout ends, so a waiter gives up at once instead of sitting out its time limit.
  bool fim = false;
};

namespace {
// The detached thread and the Processo share ownership of Leitura, so the thread can finish
// reading even after the Processo is gone.
std::shared_ptr<Leitura> lerSaida(int fd) {
  auto l = std::make_shared<Leitura>();
  std::thread([l, fd] {
    std::string buf;
    char b[65536];
    for (;;) {
      ssize_t n = ::read(fd, b, sizeof b);
      if (n <= 0)
        break;
      // A read may end in the middle of a line; the incomplete tail stays in buf until the rest
      // arrives.
      buf.append(b, std::size_t(n));
      std::size_t p;
      while ((p = buf.find('\n')) != std::string::npos) {
        // With exceptions turned off, text that isn't JSON comes back as discarded and is skipped,
        // so stray output doesn't stop the reader.
        auto j = Json::parse(buf.substr(0, p), nullptr, false);
        buf.erase(0, p + 1);
        if (j.is_discarded())
          continue;
        std::lock_guard trava(l->mu);
        // The copy has to come before the move into the queue below, which empties j.
        if (j.contains("conectado"))
          l->estado = j;
        l->linhas.push_back(std::move(j));
        // Bounds memory when nobody is waiting: past 10000 lines the oldest is dropped, so a late
        // esperar may no longer find it.
        if (l->linhas.size() > 10000)
          l->linhas.pop_front();
        l->cv.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard trava(l->mu);
    l->fim = true;
    l->cv.notify_all();
  }).detach();
  return l;
}
} // namespace

Processo::Processo(std::vector<std::string> args, const fs::path &log, bool pelaEntrada)
    : pelaEntrada_(pelaEntrada) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children. If one of them inherited the write end
  // of this stdin, closing ours would not give the process an end of file. The dup2 copies on 0
  // and 1 don't carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  // The pointers refer into args, and the null ends the list as execv requires. It is built before
  // the fork because a child of a multithreaded process should do very little before exec.
  std::vector<char *> v;
  for (auto &a : args)
    v.push_back(a.data());
  v.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // Append mode lets a restarted process continue the same log, so contarNoLog counts across
    // restarts.
    int l = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(l, 2);
    ::execv(v[0], v.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  entrada_ = in[1];
  leitura_ = lerSaida(out[0]);
}

Processo::~Processo() { parar(); }

void Processo::escrever(const std::string &linha) {
  std::string l = linha + "\n";
  [[maybe_unused]] auto n = ::write(entrada_, l.data(), l.size());
}

// Examines lines in arrival order and throws away those that don't match, so a later call can't
// find them. f runs with the lock held and must not call estado() on the same Processo, which
// would deadlock.
std::optional<Json> Processo::esperar(const std::function<bool(const Json &)> &f, Duracao limite) {
  auto &l = leitura_;
  auto fim = Relogio::now() + limite;
  std::unique_lock trava(l->mu);
  for (;;) {
    while (!l->linhas.empty()) {
      Json j = std::move(l->linhas.front());
      l->linhas.pop_front();
      if (f(j))
        return j;
    }
    // Checked only after the queue is drained, so the last lines of a process that has ended are
    // still examined.
    if (l->fim)
      return std::nullopt;
    // A line that arrives right at the deadline still gets one more pass through the loop.
    if (l->cv.wait_until(trava, fim) == std::cv_status::timeout && l->linhas.empty())
      return std::nullopt;
  }
}

Json Processo::estado() const {
  std::lock_guard trava(leitura_->mu);
  return leitura_->estado;
}

// Returns the raw waitpid status, or -1 if the process was already stopped. That makes it harmless
// for the destructor to call it again after an explicit stop.
int Processo::parar(int sinal) {
  if (pid_ <= 0)
    return -1;
  int st = 0;
  bool terminou = false;
  // In this mode closing stdin is the request to stop, with up to 20 s to obey. The exchange
  // leaves -1 in entrada_, so the descriptor isn't closed again below.
  if (pelaEntrada_ && sinal == SIGTERM) {
    ::close(std::exchange(entrada_, -1));
    auto limite = Relogio::now() + 20s;
    while (!(terminou = ::waitpid(pid_, &st, WNOHANG) == pid_) && Relogio::now() < limite)
      std::this_thread::sleep_for(50ms);
  }
  // Reached for other signals, for processes not stopped by stdin, or after the 20 s ran out; the
  // wait here has no limit.
  if (!terminou) {
    ::kill(pid_, sinal);
    ::waitpid(pid_, &st, 0);
  }
  pid_ = -1;
  if (entrada_ >= 0)
    ::close(entrada_);
  return st;
}

// ---- PortaSerial e medidas ----

Resultado<std::unique_ptr<PortaSerial>> PortaSerial::Abrir(int porta) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string s = vhci::soqueteDaPorta(porta).string();
  // Equality is refused too, because the path needs room for its terminating zero.
  if (s.size() >= sizeof a.sun_path)
    return Erro("caminho do soquete longo demais: " + s);
  std::copy(s.begin(), s.end(), a.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    // Build the error before closing, since close may change errno.
    Erro e = erroSistema("soquete da porta virtual " + std::to_string(porta));
    ::close(fd);
    return e;
  }
  return std::unique_ptr<PortaSerial>(new PortaSerial(fd));
}

PortaSerial::~PortaSerial() { ::close(fd_); }

Erro PortaSerial::escrever(std::span<const std::uint8_t> dados) {
  while (!dados.empty()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the program.
    ssize_t n = ::send(fd_, dados.data(), dados.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return erroSistema("escrita na porta serial");
    dados = dados.subspan(std::size_t(n));
  }
  return {};
}

Erro PortaSerial::lerTudo(std::span<std::uint8_t> destino) {
  while (!destino.empty()) {
    ssize_t n = ::recv(fd_, destino.data(), destino.size(), 0);
    if (n < 0 && errno == EINTR)
      continue;
    // Callers ask for an exact number of bytes, so a close before the last one is an error and not
    // a short read.
    if (n == 0)
      return Erro("a porta serial fechou no meio da leitura");
    if (n < 0)
      return erroSistema("leitura da porta serial");
    destino = destino.subspan(std::size_t(n));
  }
  return {};
}

Resultado<Medida> ecoar(PortaSerial &p, std::uint64_t total, std::uint32_t semente) {
  constexpr std::size_t Bloco = 64 * 1024;
  auto inicio = Relogio::now();
  Erro erroEscrita;
  // Writing and reading must overlap: sending everything first could fill the buffers on the way,
  // with the echo unread and both sides stuck. erroEscrita belongs to this thread until the join.
  std::thread escritor([&] {
    std::vector<std::uint8_t> b(Bloco);
    for (std::uint64_t feito = 0; feito < total && !erroEscrita;) {
      auto n = std::size_t(std::min<std::uint64_t>(Bloco, total - feito));
      preencher(std::span(b).first(n), feito, semente);
      erroEscrita = p.escrever(std::span(b).first(n));
      feito += n;
    }
  });
  std::vector<std::uint8_t> lido(Bloco), esperado(Bloco);
  Erro erro;
  for (std::uint64_t feito = 0; feito < total && !erro;) {
    ssize_t n =
        ::recv(p.fd(), lido.data(), std::size_t(std::min<std::uint64_t>(Bloco, total - feito)), 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      erro = Erro(fmt::format("a porta serial fechou depois de {} de {} bytes", feito, total));
      break;
    }
    auto k = std::size_t(n);
    // The expected bytes are recomputed from the position, so the reader can check pieces of any
    // size without regard to how the writer split them.
    preencher(std::span(esperado).first(k), feito, semente);
    if (!std::equal(lido.begin(), lido.begin() + n, esperado.begin()))
      erro = Erro(fmt::format("bytes diferentes perto da posicao {}", feito));
    feito += k;
  }
  // Wakes a writer that may be blocked in send; without it the join might never return.
  if (erro)
    ::shutdown(p.fd(), SHUT_RDWR);
  escritor.join();
  // The reader's error goes first, because the shutdown above can itself make the writer fail.
  if (erro)
    return erro;
  if (erroEscrita)
    return erroEscrita;
  return Medida{total, std::chrono::duration<double>(Relogio::now() - inicio).count()};
}

Resultado<std::vector<Duracao>> idasEVoltas(PortaSerial &p, int vezes, std::size_t tamanho) {
  std::vector<Duracao> r;
  std::vector<std::uint8_t> envio(tamanho), volta(tamanho);
  for (int i = 0; i < vezes; ++i) {
    // Each round uses the next stretch of the stream (with 64 bytes, round 2 starts at position
    // 128), so a leftover echo from an earlier round doesn't pass for the current one.
    preencher(envio, std::uint64_t(i) * tamanho, 99);
    auto t0 = Relogio::now();
    if (Erro e = p.escrever(envio))
      return e;
    if (Erro e = p.lerTudo(volta))
      return e;
    // Take the time before comparing, so that checking isn't counted as latency.
    r.push_back(Relogio::now() - t0);
    if (volta != envio)
      return Erro("o eco voltou diferente");
  }
  return r;
}

Duracao mediana(std::vector<Duracao> v) {
  if (v.empty())
    return {};
  // A partial sort is enough to put the middle element in place; it reorders v, which is why v is
  // a copy. With an even count this is the upper middle: index 2 of 4.
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// ---- Cena ----

bool esperarAte(const std::function<bool()> &f, Duracao limite) {
  auto fim = Relogio::now() + limite;
  while (Relogio::now() < fim) {
    if (f())
      return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline, so f runs at least once even with a zero limit.
  return f();
}

fs::path pastaDosProgramas() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

void Cena::progresso(const std::string &s) const {
  if (op_.progresso)
    op_.progresso(s);
}

Resultado<std::unique_ptr<Cena>> Cena::Montar(Opcoes op) {
  if (op.instancias > 1 && (op.banco.empty() || op.haproxy.empty()))
    return Erro("varias instancias precisam do banco postgresql:// e do haproxy.cfg");
  // From here on, any early return destroys the scene, which stops what was started and removes
  // the folder.
  std::unique_ptr<Cena> c(new Cena(std::move(op)));
  c->manter = std::getenv("TAVREL_CENA_MANTER") != nullptr; // para depurar: guarda os logs
  std::random_device rd;
  c->pasta_ = fs::temp_directory_path() / fmt::format("tavrel-cena-{:08x}", rd());
  fs::create_directories(c->pasta_);
  // O controlador virtual simulado desta cena: o substituto escreve, nós lemos.
  ::setenv("TAVREL_VHCI", (c->pasta_ / "vhci").c_str(), 1);
  // Child processes inherit the environment, so it must be settled before the first one starts.
  // The unset clears a value left by an earlier scene in this same program.
  if (c->op_.quedas)
    ::setenv("TAVREL_TESTE_QUEDA", "1", 1);
  else
    ::unsetenv("TAVREL_TESTE_QUEDA");

  const std::string servidor = (c->op_.bin / "tavrel-servidor").string();
  const std::string p = c->pasta_.string();
  c->progresso("gerando o certificado autoassinado do servidor");
  auto cert =
      executar({servidor, "certificado", p + "/cert.pem", p + "/chave.pem", "localhost", "2"});
  if (cert.erro)
    return Erro("certificado: " + cert.saida);
  // The digest is the last line that isn't blank. For "ok\nABCD\n", fimDigest is 6 and ini is 2,
  // giving 4 characters from position 3. With a single line ini is npos, and the unsigned
  // subtraction wraps to fimDigest + 1, still the right length.
  auto fimDigest = cert.saida.find_last_not_of(" \r\n");
  auto ini = cert.saida.find_last_of('\n', fimDigest);
  c->digest_ = cert.saida.substr(ini == std::string::npos ? 0 : ini + 1,
                                 fimDigest == std::string::npos ? 0 : fimDigest - ini);
  if (c->digest_.size() != 64)
    return Erro("digest do certificado inesperado: " + cert.saida);

  // Conta de demonstração com senha nova a cada cena e 5 conexões de saldo.
  c->senha_ = fmt::format("{:08x}{:08x}", rd(), rd());
  c->progresso("criando a conta do tecnico (" + c->email() + ") com 5 conexoes de saldo");
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"criar-conta", c->email(), c->senha_}, {"conexoes", c->email(), "5"}}) {
    if (auto r = c->administrar(args); !r)
      return Erro(args[0] + ": " + r.erro().texto());
  }
  if (Erro e = c->iniciarServidor())
    return e;
  return c;
}

Cena::~Cena() {
  // Every process stops before the folder is removed, since their logs and data live there; the
  // agents go before the server they talk to.
  tecnico.reset();
  cliente.reset();
  servidor.reset();
  balanceador.reset();
  instancias.clear();
  std::error_code ec;
  if (!manter)
    fs::remove_all(pasta_, ec);
}

std::string Cena::banco() const { return op_.banco.empty() ? (pasta_ / "db").string() : op_.banco; }

Resultado<std::string> Cena::administrar(std::vector<std::string> args) const {
  args.insert(args.begin(), (op_.bin / "tavrel-servidor").string());
  args.push_back("--banco");
  args.push_back(banco());
  auto r = executar(args);
  // The program's own output usually explains more than the exit error, so it is preferred when
  // there is any.
  if (r.erro)
    return Erro(r.saida.empty() ? r.erro.texto() : r.saida);
  return r.saida;
}

namespace {

// A porta TLS que o servidor anunciou no arquivo, quando ele subiu.
std::optional<std::string> portaAnunciada(const fs::path &anuncio) {
  // Waits up to 10 s (200 times 50 ms) for the file to appear. If it never does, tipo stays empty
  // and the caller gets nullopt.
  for (int i = 0; i < 200 && !fs::exists(anuncio); ++i)
    std::this_thread::sleep_for(50ms);
  std::ifstream f(anuncio);
  std::string tipo, porta;
  f >> tipo >> porta;
  if (tipo != "tls")
    return std::nullopt;
  return porta;
}

sockaddr_in loopback(int porta) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(porta));
  return a;
}

// Uma porta do loopback que ninguém escuta agora (o balanceador a toma logo depois).
int portaLivre() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 asks the kernel to choose a free one, which getsockname then reveals. The result is 0
  // if either call fails.
  sockaddr_in a = loopback(0);
  socklen_t n = sizeof a;
  int porta = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
    porta = ntohs(a.sin_port);
  ::close(fd);
  return porta;
}

bool aceitaConexao(int porta) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(porta);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

} // namespace

std::vector<std::string> Cena::argsServidor(const std::string &escutar,
                                            const fs::path &anuncio) const {
  const std::string p = pasta_.string();
  return std::vector<std::string>{(op_.bin / "tavrel-servidor").string(),
                                  "--escutar",
                                  escutar,
                                  "--certificado",
                                  p + "/cert.pem",
                                  "--chave",
                                  p + "/chave.pem",
                                  "--banco",
                                  banco(),
                                  "--diagnosticos",
                                  p + "/diagnosticos",
                                  "--anunciar",
                                  anuncio.string()};
}

// As instâncias no PostgreSQL e o HAProxy com o haproxy.cfg como é entregue: os endereços vão
// pelas variáveis de ambiente que ele lê.
Erro Cena::iniciarInstancias() {
  const std::string p = pasta_.string();
  std::vector<std::string> ambiente;
  for (int i = 0; i < op_.instancias; ++i) {
    const std::string nome = nomeInstancia(i);
    const fs::path anuncio = pasta_ / ("portas-" + nome);
    // A file left from an earlier start would be read as if the new process had already announced
    // its port.
    fs::remove(anuncio);
    auto args = argsServidor("127.0.0.1:0", anuncio);
    args.insert(args.end(), {"--instancia", nome, "--drenar", "5"});
    instancias.push_back(
        std::make_unique<Processo>(std::move(args), pasta_ / ("servidor-" + nome + ".log")));
    auto porta = portaAnunciada(anuncio);
    if (!porta)
      return Erro("a instancia " + nome + " nao subiu (veja " +
                  (pasta_ / ("servidor-" + nome + ".log")).string() + ")");
    // Instance 0 becomes TAVREL_A, instance 1 TAVREL_B and so on, each with the port that instance
    // announced.
    ambiente.push_back("TAVREL_" + std::string(1, char('A' + i)) + "=127.0.0.1:" + *porta);
  }
  {
    // HAProxy takes the certificate and the private key together from one file.
    std::ofstream pem(pasta_ / "haproxy.pem");
    for (const char *f : {"cert.pem", "chave.pem"}) {
      std::ifstream in(pasta_ / f);
      pem << in.rdbuf();
    }
  }
  const int porta = portaLivre();
  endereco_ = "127.0.0.1:" + std::to_string(porta);
  std::vector<std::string> args = {"/usr/bin/env", "TAVREL_ESCUTAR=" + endereco_,
                                   "TAVREL_PEM=" + p + "/haproxy.pem",
                                   "TAVREL_CA=" + p + "/cert.pem", "TAVREL_NOME=localhost"};
  args.insert(args.end(), ambiente.begin(), ambiente.end());
  // -db keeps HAProxy in the foreground, and env replaces itself with it, so the pid held by
  // Processo is HAProxy's and parar reaches it.
  args.insert(args.end(), {"haproxy", "-db", "-f", op_.haproxy.string()});
  balanceador = std::make_unique<Processo>(args, pasta_ / "haproxy.log");
  if (!esperarAte([&] { return aceitaConexao(porta); }, 10s))
    return Erro("o haproxy nao subiu (veja " + (pasta_ / "haproxy.log").string() + ")");
  url_ = "wss://" + endereco_ + "/ws";
  progresso(fmt::format("{} instancias do servidor atras do haproxy em {}", op_.instancias, url_));
  return {};
}

void Cena::pararInstancia(int i, int sinal) {
  if (i < int(instancias.size()) && instancias[std::size_t(i)])
    instancias[std::size_t(i)]->parar(sinal);
}

Erro Cena::iniciarServidor() {
  if (op_.instancias > 1)
    return iniciarInstancias();
  fs::remove(pasta_ / "portas");
  // The first start lets the kernel pick the port. Later starts ask for the address already in
  // endereco_, so the URL the running agents were given still holds.
  servidor = std::make_unique<Processo>(
      argsServidor(endereco_.empty() ? "127.0.0.1:0" : endereco_, pasta_ / "portas"),
      pasta_ / "servidor.log");
  auto porta = portaAnunciada(pasta_ / "portas");
  if (!porta)
    return Erro("o servidor de retransmissao nao subiu (veja " +
                (pasta_ / "servidor.log").string() + ")");
  endereco_ = "127.0.0.1:" + *porta;
  url_ = "wss://" + endereco_ + "/ws";
  progresso("servidor de retransmissao no ar em " + url_);
  return {};
}

// The folder, the database and endereco_ remain, so iniciarServidor can be called again
// afterwards.
void Cena::pararServidor() {
  servidor.reset();
  balanceador.reset();
  instancias.clear();
}

// Needs url_ and digest_, so the server must have started before. The Windows client runs under
// Wine and is the one stopped by closing its stdin.
std::unique_ptr<Processo> Cena::agente(const std::string &papel) {
  // O cliente do Windows vê as pastas do Linux pela unidade Z: do Wine.
  const bool windows = papel == "cliente" && !op_.clienteWindows.empty();
  std::vector<std::string> args;
  if (windows)
    args = {op_.wine.string(), op_.clienteWindows.string()};
  else
    args = {(op_.bin / "tavrel-agente").string()};
  args.insert(args.end(),
              {"--" + papel, "--pasta",
               windows ? "Z:" + (pasta_ / papel).string() : (pasta_ / papel).string(), "--servidor",
               url_, "--digest-certificado", digest_, "--estado", "--usb-simulado"});
  if (op_.graca) {
    args.push_back("--graca");
    args.push_back(std::to_string(*op_.graca));
  }
  return std::make_unique<Processo>(args, pasta_ / (papel + ".log"), windows);
}

void Cena::reiniciarTecnico() { tecnico = agente("tecnico"); }

Erro Cena::entrarTecnico() {
  reiniciarTecnico();
  progresso("tecnico entrando na conta");
  tecnico->escrever("entrar " + url_ + " " + email() + " " + senha_);
  // Being connected isn't enough: the account's service code may come in a later state, and
  // juntarCliente depends on it.
  auto e = tecnico->esperar([](const Json &j) {
    return j.value("conectado", false) && j["conta"].is_object() &&
           !j["conta"].value("codigo_cliente", "").empty();
  });
  if (!e)
    return Erro("o tecnico nao conectou (veja " + (pasta_ / "tecnico.log").string() + ")");
  codigo_ = (*e)["conta"]["codigo_cliente"];
  progresso(fmt::format("tecnico conectado; saldo: {} conexoes; codigo de atendimento {}",
                        (*e)["saldo"].value("conexoes", 0), codigo_));
  return {};
}

Erro Cena::juntarCliente() {
  cliente = agente("cliente");
  progresso("cliente entrando com o codigo de atendimento");
  cliente->escrever("codigo " + codigo_);
  // Watches the technician's output and not the client's, so success means the client's device
  // list has made it through the server.
  auto e = tecnico->esperar([](const Json &j) {
    auto n = noCliente(j);
    return n && n->value("online", false) && (*n)["dispositivos"].is_array() &&
           !(*n)["dispositivos"].empty();
  });
  if (!e)
    return Erro("o cliente nao apareceu na lista do tecnico (veja " +
                (pasta_ / "cliente.log").string() + ")");
  // n points into *e, so e must stay alive while n is in use.
  const Json &n = *noCliente(*e);
  idCliente_ = n["id"];
  std::string nomes;
  for (const auto &d : n["dispositivos"])
    nomes += (nomes.empty() ? "" : ", ") + d.value("nome", std::string("?"));
  progresso("cliente na lista do tecnico com os aparelhos: " + nomes);
  return {};
}

Resultado<int> Cena::conectar(const std::string &dispositivo, Duracao limite) {
  progresso("tecnico conectando " + dispositivo);
  tecnico->escrever("conectar " + idCliente_ + " " + dispositivo);
  // This reply only says whether the command was accepted; an empty "erro" means yes. The device
  // shows up later, which is why the virtual ports are polled next.
  auto r = tecnico->esperar([](const Json &j) { return j.value("comando", "") == "conectar"; });
  if (!r)
    return Erro("o agente do tecnico nao respondeu ao comando conectar");
  if (!(*r)["erro"].get<std::string>().empty())
    return Erro("conectar: " + (*r)["erro"].get<std::string>());
  std::optional<int> porta;
  if (esperarAte([&] { return (porta = portaAnexada(dispositivo)).has_value(); }, limite)) {
    progresso(fmt::format("aparelho enumerado no tecnico na porta virtual {}", *porta));
    return *porta;
  }
  return Erro("o aparelho nao apareceu no tecnico (veja " + (pasta_ / "tecnico.log").string() +
              " e " + (pasta_ / "cliente.log").string() + ")");
}

Erro Cena::desconectar(const std::string &dispositivo, Duracao limite) {
  progresso("tecnico desconectando " + dispositivo);
  // Count before sending the command. If the log already had one return, success needs a second,
  // so an earlier disconnection isn't mistaken for this one.
  int devolvidos = contarNoLog("cliente", "devolvido ao Windows");
  tecnico->escrever("desconectar " + idCliente_ + " " + dispositivo);
  if (!esperarAte(
          [&] {
            // Both ends must be done: the virtual port gone at the technician and a new return
            // line in the client's log.
            return !portaAnexada(dispositivo) &&
                   contarNoLog("cliente", "devolvido ao Windows") > devolvidos;
          },
          limite))
    return Erro("o aparelho nao voltou ao cliente a tempo");
  progresso("porta virtual liberada no tecnico e aparelho devolvido ao cliente");
  return {};
}

bool Cena::listadoNoCliente(const std::string &dispositivo) const {
  Json e = cliente->estado();
  if (!e.contains("nos") || !e["nos"].is_array())
    return false;
  // Looks at the client's own node, the one whose id equals "meu_id", which noCliente deliberately
  // skips.
  for (const auto &n : e["nos"])
    if (n.value("id", "") == e.value("meu_id", "") && n["dispositivos"].is_array())
      for (const auto &d : n["dispositivos"])
        if (d.value("id", "") == dispositivo)
          return true;
  return false;
}

int Cena::contarNoLog(const std::string &quem, const std::string &texto) const {
  std::ifstream f(pasta_ / (quem + ".log"));
  std::string linha;
  int n = 0;
  // Counts lines and not occurrences; a log that can't be opened gives 0.
  while (std::getline(f, linha))
    n += linha.find(texto) != std::string::npos;
  return n;
}

int Cena::quedasTecnico() const { return contarNoLog("tecnico", "caiu: reconectando"); }
int Cena::quedasCliente() const { return contarNoLog("cliente", "caiu: reconectando"); }

std::optional<std::int64_t> Cena::latenciaTecnico(const std::string &dispositivo) {
  Json e = tecnico->estado();
  // The agent reports latencies under "client id|device". Until it has one for this pair, the
  // result is nullopt.
  auto chave = idCliente_ + "|" + dispositivo;
  if (e.contains("latencias") && e["latencias"].is_object() && e["latencias"].contains(chave))
    return e["latencias"][chave].get<std::int64_t>();
  return std::nullopt;
}

} // namespace tavrel::cena

// Substituto do cliente USB/IP (usbip.exe) para esta máquina: mesma linha de comando, mesma
// saída ("port N"). O processo iniciado conecta e importa o aparelho; depois entrega a conexão a
// um processo que a segura (como o driver faria), enumera o aparelho como um host USB e oferece
// um soquete local por onde testes e a demonstração trocam bytes com o aparelho.
//
//   usbip-substituto -t PORTA attach -r HOST -b BUSID --once [--serial S]
//   usbip-substituto detach -p N
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "comum/alocador.hpp"
#include "ponte.hpp"
#include "usbenum/vhci_linux.hpp"
#include "usbip/conexao_tcp.hpp"
#include "usbiphost/host.hpp"

extern char **environ;

namespace tavrel {
namespace {

using namespace std::chrono_literals;

int falhar(const std::string &texto) {
  std::fprintf(stderr, "usbip: error: %s\n", texto.c_str());
  return 1;
}

// A conexão que vai ser entregue ao processo que a segura: fechar a cópia daqui não pode
// derrubar o socket (ConexaoTCP::fechar faria shutdown, que vale para todas as cópias).
class ConexaoEntregue final : public Conexao {
public:
  explicit ConexaoEntregue(int fd) : c_(fd) {}
  Resultado<std::size_t> Read(std::span<std::uint8_t> destino) override { return c_.Read(destino); }
  Resultado<std::size_t> Write(std::span<const std::uint8_t> dados) override {
    return c_.Write(dados);
  }
  Erro Close() override { return {}; }

private:
  usbip::ConexaoTCP c_;
};

// attach: conecta, importa e passa a conexão ao processo que a segura.
int anexar(const std::string &host, int porta, const std::string &busid, const std::string &serie) {
  auto conexao = usbip::ConectarTCP(host, std::uint16_t(porta));
  if (!conexao)
    return falhar(fmt::format("tcp connect {}:{}: {}", host, porta, conexao.erro().texto()));
  // O descritor cru vai para o processo que segura a conexão.
  int fd = (*conexao)->Soltar();
  {
    usbiphost::Cliente c(std::make_unique<ConexaoEntregue>(::dup(fd)));
    auto d = c.Importar(busid, /*receber=*/false);
    if (!d) {
      ::close(fd);
      return falhar("import device: " + d.erro().texto());
    }
  }
  auto numero = vhci::reservarPorta();
  if (!numero) {
    ::close(fd);
    return falhar(numero.erro().texto());
  }
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0)
    return falhar(std::strerror(errno));

  // O processo que segura a conexão recebe o socket como fd 3 e o aviso de pronto como fd 4.
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  std::string registro = vhci::arquivoDaPorta(*numero).string() + ".log";
  posix_spawn_file_actions_addopen(&acoes, 1, registro.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&acoes, 1, 2);
  posix_spawn_file_actions_adddup2(&acoes, fd, 3);
  posix_spawn_file_actions_adddup2(&acoes, tubo[1], 4);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSID);
  std::string n = std::to_string(*numero);
  std::vector<std::string> args = {"usbip-substituto", "--segurar", n, busid, serie};
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t filho = 0;
  int e = ::posix_spawn(&filho, "/proc/self/exe", &acoes, &atributos, argv.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&atributos);
  ::close(fd);
  ::close(tubo[1]);
  if (e != 0) {
    vhci::liberarPorta(*numero);
    return falhar(std::string("spawn: ") + std::strerror(e));
  }
  std::string resposta;
  char buf[256];
  pollfd p{tubo[0], POLLIN, 0};
  while (::poll(&p, 1, 30000) > 0) {
    ssize_t k = ::read(tubo[0], buf, sizeof buf);
    if (k <= 0)
      break;
    resposta.append(buf, size_t(k));
  }
  ::close(tubo[0]);
  if (resposta.rfind("ok", 0) != 0) {
    ::kill(filho, SIGTERM);
    vhci::liberarPorta(*numero);
    return falhar(resposta.empty() ? "o aparelho nao respondeu a enumeracao" : resposta);
  }
  std::printf("usbip: info: device attached to port %d\n", *numero);
  return 0;
}

int desanexar(int numero) {
  auto p = vhci::lerPorta(numero);
  if (!p || p->processo <= 0)
    return falhar(fmt::format("port {} is not in use", numero));
  ::kill(p->processo, SIGTERM);
  for (int i = 0; i < 100 && vhci::lerPorta(numero); ++i)
    std::this_thread::sleep_for(50ms);
  if (vhci::lerPorta(numero))
    return falhar(fmt::format("port {} did not detach", numero));
  std::printf("usbip: info: port %d is successfully detached\n", numero);
  return 0;
}

// O processo que segura a conexão: fd 3 é o socket, fd 4 o aviso de pronto.
int segurar(int numero, const std::string &busid, const std::string &serie) {
  sigset_t sinais;
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGTERM);
  sigaddset(&sinais, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);

  auto avisar = [](const std::string &s) {
    (void)!::write(4, s.data(), s.size());
    ::close(4);
  };
  usbiphost::Cliente c(std::make_unique<usbip::ConexaoTCP>(3));
  c.ComecarRecepcao();
  auto en = c.Enumerar();
  if (!en) {
    avisar("enumeracao: " + en.erro().texto());
    vhci::liberarPorta(numero);
    return 1;
  }
  vhci::Porta porta{.numero = numero,
                    .processo = int(::getpid()),
                    .VID = fmt::format("{:02X}{:02X}", en->dispositivo[9], en->dispositivo[8]),
                    .PID = fmt::format("{:02X}{:02X}", en->dispositivo[11], en->dispositivo[10]),
                    .busid = busid,
                    .serie = serie,
                    .iniciado = true};
  int emVoo = Ponte::EmVooPadrao;
  if (const char *v = std::getenv(Ponte::VariavelEmVoo))
    emVoo = std::clamp(std::atoi(v), 1, Ponte::MaiorEmVoo);
  Ponte ponte(c, en->configuracao, vhci::soqueteDaPorta(numero), emVoo);
  if (Erro e = ponte.Abrir()) {
    avisar("soquete local: " + e.texto());
    vhci::liberarPorta(numero);
    return 1;
  }
  if (Erro e = vhci::gravarPorta(porta)) {
    avisar(e.texto());
    vhci::liberarPorta(numero);
    return 1;
  }
  avisar("ok\n");
  timespec espera{0, 200'000'000};
  while (!c.ErroRecepcao()) {
    if (sigtimedwait(&sinais, nullptr, &espera) > 0)
      break;
  }
  // A conexão cai primeiro, como no detach do driver: as transferências pendentes da ponte
  // terminam na hora em vez de esperar respostas que não virão.
  c.Fechar();
  ponte.Fechar();
  vhci::liberarPorta(numero);
  return 0;
}

int uso() {
  std::fprintf(stderr,
               "uso: usbip-substituto -t PORTA attach -r HOST -b BUSID --once [--serial S]\n"
               "     usbip-substituto detach -p N\n");
  return 2;
}

int principal(const std::vector<std::string> &a) {
  if (a.size() == 4 && a[0] == "--segurar")
    return segurar(std::atoi(a[1].c_str()), a[2], a[3]);
  size_t i = 0;
  int portaTCP = 3240;
  if (i + 1 < a.size() && a[i] == "-t") {
    portaTCP = std::atoi(a[i + 1].c_str());
    i += 2;
  }
  if (i >= a.size())
    return uso();
  std::string comando = a[i++];
  std::string host, busid, serie;
  int porta = 0;
  for (; i < a.size(); ++i) {
    bool temValor = i + 1 < a.size();
    if (a[i] == "-r" && temValor)
      host = a[++i];
    else if (a[i] == "-b" && temValor)
      busid = a[++i];
    else if (a[i] == "-p" && temValor)
      porta = std::atoi(a[++i].c_str());
    else if (a[i] == "--serial" && temValor)
      serie = a[++i];
    else if (a[i] == "--once")
      continue;
    else
      return uso();
  }
  if (comando == "attach" && !host.empty() && !busid.empty())
    return anexar(host, portaTCP, busid, serie);
  if (comando == "detach" && porta > 0)
    return desanexar(porta);
  return uso();
}

} // namespace
} // namespace tavrel

int main(int argc, char **argv) {
  tavrel::ajustarAlocador();
  std::signal(SIGPIPE, SIG_IGN);
  return tavrel::principal(std::vector<std::string>(argv + 1, argv + argc));
}

// Instância única no Linux: um socket unix abstrato com o nome tirado do usuário e do id. O
// kernel solta o nome quando o processo morre, até numa quebra, e nada fica no disco.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "comum/fio.hpp"
#include "comum/log.hpp"
#include "janela/janela.hpp"

namespace tavrel::janela {

namespace {

constexpr std::string_view Pedido = "frente\n";

// Nome abstrato (começa com um byte zero); ids compridos viram um resumo.
sockaddr_un endereco(const std::string &id, socklen_t &tam) {
  std::string nome = "tavrel-instancia-" + std::to_string(getuid()) + "-";
  if (id.size() <= 64) {
    nome += id;
  } else {
    std::uint64_t h = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : id)
      h = (h ^ c) * 1099511628211ull;
    nome += fmt::format("{:016x}", h);
  }
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, nome.data(), nome.size());
  tam = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + nome.size());
  return a;
}

// O uid de quem está do outro lado: nomes abstratos não têm permissões, então só o mesmo
// usuário conta (outro usuário não traz a nossa janela para a frente nem segura o nosso nome).
bool mesmoUsuario(int fd) {
  ucred c{};
  socklen_t n = sizeof c;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &n) == 0 && c.uid == getuid();
}

class InstanciaLinux : public Instancia {
public:
  explicit InstanciaLinux(int fd) : fd_(fd) {
    if (pipe2(acordar_, O_CLOEXEC) != 0)
      acordar_[0] = acordar_[1] = -1;
    linha_ = std::thread(noFio([this] { escutar(); }));
  }
  ~InstanciaLinux() override {
    char c = 0;
    if (acordar_[1] >= 0)
      (void)!write(acordar_[1], &c, 1);
    linha_.join();
    close(fd_);
    for (int f : acordar_)
      if (f >= 0)
        close(f);
  }

  void AoPedirFrente(std::function<void()> f) override {
    // Sob a trava: depois daqui, a função antiga não está rodando nem roda mais.
    std::lock_guard trava(mu_);
    f_ = std::move(f);
    if (f_ && pendente_) {
      pendente_ = false;
      f_();
    }
  }

private:
  void escutar() {
    while (true) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {acordar_[0], POLLIN, 0}};
      int r = poll(p, acordar_[0] >= 0 ? 2 : 1, -1);
      if (r < 0 && errno == EINTR)
        continue;
      if (r < 0 || (p[1].revents & POLLIN))
        return;
      if (!(p[0].revents & POLLIN))
        continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        continue;
      if (mesmoUsuario(c) && lerPedido(c))
        frente();
      close(c);
    }
  }

  static bool lerPedido(int c) {
    char buf[16];
    std::size_t n = 0;
    while (n < Pedido.size()) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0)
        return false;
      ssize_t r = read(c, buf + n, sizeof buf - n);
      if (r <= 0)
        return false;
      n += static_cast<std::size_t>(r);
    }
    return std::string_view(buf, n) == Pedido;
  }

  void frente() {
    std::lock_guard trava(mu_);
    if (f_)
      f_();
    else
      pendente_ = true; // a janela ainda não abriu: vem para a frente quando abrir
  }

  int fd_;
  int acordar_[2] = {-1, -1};
  std::thread linha_;
  std::mutex mu_;
  std::function<void()> f_;
  bool pendente_ = false;
};

// Sem trava possível (sem sockets?): o programa roda assim mesmo, sem instância única.
class SemTrava : public Instancia {
public:
  void AoPedirFrente(std::function<void()>) override {}
};

} // namespace

std::unique_ptr<Instancia> TomarInstancia(const std::string &id) {
  socklen_t tam = 0;
  sockaddr_un a = endereco(id, tam);
  for (int tentativa = 0; tentativa < 5; ++tentativa) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      logf("janela: instancia unica indisponivel: {}", std::strerror(errno));
      return std::make_unique<SemTrava>();
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), tam) == 0 && listen(fd, 8) == 0)
      return std::make_unique<InstanciaLinux>(fd);
    int erro = errno;
    if (erro != EADDRINUSE) {
      close(fd);
      logf("janela: instancia unica indisponivel: {}", std::strerror(erro));
      return std::make_unique<SemTrava>();
    }
    // O nome é de outro processo: pede a frente a ele.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), tam) == 0) {
      if (!mesmoUsuario(fd)) {
        close(fd);
        logf("janela: o nome da instancia {} esta com outro usuario; seguindo sem trava", id);
        return std::make_unique<SemTrava>();
      }
      ssize_t r = send(fd, Pedido.data(), Pedido.size(), MSG_NOSIGNAL);
      close(fd);
      if (r == static_cast<ssize_t>(Pedido.size()))
        return nullptr;
    } else {
      close(fd);
    }
    // O dono acabou de morrer (ou ainda não escuta): tenta de novo.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  logf("janela: instancia {} nao respondeu; seguindo sem trava", id);
  return std::make_unique<SemTrava>();
}

} // namespace tavrel::janela

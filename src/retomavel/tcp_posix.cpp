/*
 * Offers blocking reads and writes with deadlines on top of a non-blocking TCP socket. Each
 * operation tries the system call first and goes to esperar only when the socket is not ready;
 * esperar polls in short slices, rechecking the closed flag and the deadline. Those are atomics,
 * so closing or changing a deadline from another thread needs no lock, even during a write. parTCP
 * builds a connected loopback pair, with Descritor owning each descriptor until a transport takes
 * it.
 */
#include "retomavel/tcp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "retomavel/erros.hpp"

namespace tavrel::retomavel {

namespace {

// Call it straight after the failing call, before anything else can overwrite errno.
Erro erroSistema() { return Erro::deSistema(std::error_code(errno, std::system_category())); }

// Fecha o descritor ao sair do escopo, salvo se for entregue.
struct Descritor {
  int fd = -1;
  ~Descritor() {
    if (fd >= 0)
      ::close(fd);
  }
  int soltar() { return std::exchange(fd, -1); }
};

// Um poll bloqueado não vê um prazo novo; acordar de tempos em tempos basta para isso.
constexpr int fatiaPollMs = 100;

} // namespace

TransporteTCP::TransporteTCP(int fd) : fd_(fd) {
  // Non-blocking mode is what makes recv and sendmsg return EAGAIN and reach esperar; a blocking
  // call would ignore the deadlines. TCP_NODELAY sends small writes without waiting to merge them.
  int um = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

TransporteTCP::~TransporteTCP() { ::close(fd_); }

Erro TransporteTCP::esperar(short evento, const std::atomic<Relogio::rep> &prazo) {
  for (;;) {
    if (fechado_.load())
      return erroFechado();
    int espera = fatiaPollMs;
    // Zero means no deadline, so storing a default Instante removes one.
    if (auto p = prazo.load(); p != 0) {
      auto resta = Instante(Relogio::duration(p)) - Relogio::now();
      if (resta <= Relogio::duration::zero())
        return erroPrazo();
      // Rounded up, because 0.4 ms cut to 0 would make poll spin until the deadline. With 250 ms
      // left the waits are about 100, 100 and 50.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(resta).count();
      espera = static_cast<int>(std::min<decltype(ms)>(ms, fatiaPollMs));
    }
    pollfd pfd{fd_, evento, 0};
    int r = ::poll(&pfd, 1, espera);
    if (r < 0 && errno != EINTR)
      return erroSistema();
    // Also covers error and hang-up events; the caller's next recv or sendmsg reports those.
    if (r > 0)
      return {};
  }
}

Erro TransporteTCP::EscreverPartes(Partes partes) {
  // Held across the waits too: after a partial send, another writer's bytes would land in the
  // middle of this one's.
  std::lock_guard umaPorVez(escrita_);
  std::vector<iovec> iov;
  iov.reserve(partes.size());
  for (auto p : partes)
    if (!p.empty())
      iov.push_back({const_cast<std::uint8_t *>(p.data()), p.size()});
  std::size_t i = 0;
  while (i < iov.size()) {
    if (fechado_.load())
      return erroFechado();
    msghdr msg{};
    msg.msg_iov = iov.data() + i;
    msg.msg_iovlen = iov.size() - i;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // On an error here, earlier passes may already have sent part of the data, so repeating the
      // whole write would duplicate bytes.
      if (auto e = esperar(POLLOUT, prazoEscrever_))
        return e;
      continue;
    }
    if (n < 0)
      return erroSistema();
    // Avança pelo que saiu: partes inteiras e o começo de uma.
    auto resta = static_cast<std::size_t>(n);
    // With parts of 5 and 100 bytes and 30 sent, the first is skipped and the second resumes at
    // offset 25 with 75 left.
    while (i < iov.size() && resta >= iov[i].iov_len)
      resta -= iov[i++].iov_len;
    if (resta > 0) {
      iov[i].iov_base = static_cast<std::uint8_t *>(iov[i].iov_base) + resta;
      iov[i].iov_len -= resta;
    }
  }
  return {};
}

Resultado<std::size_t> TransporteTCP::Ler(std::span<std::uint8_t> destino) {
  // A zero-length recv also returns 0, which would be taken below for the end of the stream.
  if (destino.empty())
    return std::size_t{0};
  for (;;) {
    if (fechado_.load())
      return erroFechado();
    ssize_t n = ::recv(fd_, destino.data(), destino.size(), 0);
    if (n > 0)
      return static_cast<std::size_t>(n);
    if (n == 0)
      return erroFim();
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return erroSistema();
    if (auto e = esperar(POLLIN, prazoLer_))
      return e;
  }
}

// The shutdown also wakes a poll blocked in esperar; the exchange lets only the first call perform
// it.
void TransporteTCP::Fechar() {
  // O descritor só fecha no destrutor: assim ninguém usa um número já reaproveitado.
  if (!fechado_.exchange(true))
    ::shutdown(fd_, SHUT_RDWR);
}

void TransporteTCP::PrazoLeitura(Instante prazo) {
  prazoLer_.store(prazo.time_since_epoch().count());
}

void TransporteTCP::PrazoEscrita(Instante prazo) {
  prazoEscrever_.store(prazo.time_since_epoch().count());
}

Resultado<ParTCP> parTCP() {
  Descritor ouvinte{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (ouvinte.fd < 0)
    return erroSistema();
  sockaddr_in end{};
  end.sin_family = AF_INET;
  end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t tam = sizeof end;
  // Port 0 lets the system pick a free one, and getsockname writes it back into end for the
  // connect.
  if (::bind(ouvinte.fd, reinterpret_cast<sockaddr *>(&end), tam) < 0 ||
      ::listen(ouvinte.fd, 1) < 0 ||
      ::getsockname(ouvinte.fd, reinterpret_cast<sockaddr *>(&end), &tam) < 0)
    return erroSistema();
  Descritor cliente{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (cliente.fd < 0)
    return erroSistema();
  // The listen queue completes the connection before accept4 runs, so one thread can do both ends.
  if (::connect(cliente.fd, reinterpret_cast<sockaddr *>(&end), sizeof end) < 0)
    return erroSistema();
  Descritor servidor{::accept4(ouvinte.fd, nullptr, nullptr, SOCK_CLOEXEC)};
  if (servidor.fd < 0)
    return erroSistema();
  return ParTCP{std::make_shared<TransporteTCP>(cliente.soltar()),
                std::make_shared<TransporteTCP>(servidor.soltar())};
}

} // namespace tavrel::retomavel

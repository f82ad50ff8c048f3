// Sockets POSIX, com SOCK_CLOEXEC.
#include "usbip/conexao_tcp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace tavrel::usbip {

namespace {
Erro erroSistema() { return Erro::deSistema(std::error_code(errno, std::generic_category())); }

// TCP_NODELAY sends small messages at once instead of holding them back to merge with later ones.
// A failure is ignored, since it only costs latency.
void semAtraso(int fd) {
  int um = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
}
} // namespace

ConexaoTCP::ConexaoTCP(Soquete fd) : fd_(fd) { semAtraso(int(fd_)); }

ConexaoTCP::~ConexaoTCP() {
  // Soltar leaves -1 here, so a descriptor handed to someone else is not closed twice.
  if (fd_ >= 0)
    ::close(fd_);
}

Soquete ConexaoTCP::Soltar() { return std::exchange(fd_, -1); }

Resultado<std::size_t> ConexaoTCP::Read(std::span<std::uint8_t> destino) {
  for (;;) {
    ssize_t n = ::recv(fd_, destino.data(), destino.size(), 0);
    if (n > 0)
      return static_cast<std::size_t>(n);
    // Zero means the peer finished sending, provided destino is not empty: a zero-length recv
    // returns 0 as well.
    if (n == 0)
      return erroFim();
    // A signal that interrupts recv loses no data, so the call is repeated.
    if (errno != EINTR)
      return erroSistema();
  }
}

Resultado<std::size_t> ConexaoTCP::Write(std::span<const std::uint8_t> dados) {
  std::size_t feito = 0;
  while (feito < dados.size()) {
    // send may take only part of the data, so the loop resumes at feito: of 100 bytes with 60
    // accepted, the next call offers the last 40. MSG_NOSIGNAL turns a write to a closed
    // connection into an EPIPE error instead of a SIGPIPE, which by default ends the process.
    ssize_t n = ::send(fd_, dados.data() + feito, dados.size() - feito, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return erroSistema();
    }
    feito += static_cast<std::size_t>(n);
  }
  return feito;
}

std::size_t ConexaoTCP::TentarEscrever(std::span<const std::uint8_t> dados) {
  // MSG_DONTWAIT applies to this call alone, so the descriptor stays blocking for Read and Write.
  ssize_t n = ::send(fd_, dados.data(), dados.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// shutdown acorda quem está bloqueado em recv/send; o descritor só fecha no destrutor,
// para nunca ser reaproveitado enquanto outra tarefa ainda o usa.
Erro ConexaoTCP::Close() {
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

std::uint16_t ConexaoTCP::PortaLocal() const {
  // Zeroed first, so a failed getsockname yields port 0.
  sockaddr_in a{};
  socklen_t tam = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &tam);
  return ntohs(a.sin_port);
}

std::uint16_t ConexaoTCP::PortaRemota() const {
  sockaddr_in a{};
  socklen_t tam = sizeof a;
  ::getpeername(fd_, reinterpret_cast<sockaddr *>(&a), &tam);
  return ntohs(a.sin_port);
}

Resultado<std::unique_ptr<ConexaoTCP>> ConectarTCP(const std::string &host, std::uint16_t porta) {
  addrinfo dica{};
  dica.ai_family = AF_INET;
  dica.ai_socktype = SOCK_STREAM;
  addrinfo *lista = nullptr;
  std::string servico = std::to_string(porta);
  if (int r = ::getaddrinfo(host.c_str(), servico.c_str(), &dica, &lista); r != 0)
    return Erro(std::string("endereco invalido: ") + ::gai_strerror(r));
  // Returned as it is only when the list is empty; otherwise it holds the error of the last
  // address tried.
  Erro ultimo("endereco sem resultados");
  for (addrinfo *a = lista; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      ultimo = erroSistema();
      continue;
    }
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      ::freeaddrinfo(lista);
      return std::make_unique<ConexaoTCP>(fd);
    }
    // Taken before close, which may change errno.
    ultimo = erroSistema();
    ::close(fd);
  }
  ::freeaddrinfo(lista);
  return ultimo;
}

Resultado<std::unique_ptr<EscutaTCP>> EscutaTCP::Abrir(std::uint16_t porta) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return erroSistema();
  // SO_REUSEADDR lets a fixed port be bound again while old connections on it are still in
  // TIME_WAIT.
  int um = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
  sockaddr_in end{};
  end.sin_family = AF_INET;
  end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  end.sin_port = htons(porta);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&end), sizeof end) != 0 || ::listen(fd, 16) != 0) {
    Erro e = erroSistema();
    ::close(fd);
    return e;
  }
  // With porta 0 the system picks the port at bind, so the address is read back to learn it.
  socklen_t tam = sizeof end;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&end), &tam);
  return std::unique_ptr<EscutaTCP>(new EscutaTCP(fd, ntohs(end.sin_port)));
}

EscutaTCP::~EscutaTCP() { ::close(fd_); }

Resultado<std::unique_ptr<ConexaoTCP>> EscutaTCP::Aceitar() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0)
      return std::make_unique<ConexaoTCP>(c);
    // A client that gave up while queued (ECONNABORTED) must not end the listening loop; other
    // errors do.
    if (errno != EINTR && errno != ECONNABORTED)
      return erroSistema();
  }
}

// Makes a blocked accept4 return with an error. The descriptor stays open until the destructor, so
// its number cannot be reused while Aceitar still holds it.
void EscutaTCP::Fechar() { ::shutdown(fd_, SHUT_RDWR); }

} // namespace tavrel::usbip

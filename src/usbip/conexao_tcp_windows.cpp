// Sockets do Winsock. Todos nascem sem herança (WSA_FLAG_NO_HANDLE_INHERIT, e o aceito perde a
// que viria da escuta): o usbip.exe é iniciado com herança de handles e não pode levar junto
// a escuta nem as conexões do programa.
#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "comum/winsock.hpp"
#include "usbip/conexao_tcp.hpp"

// winsock2.h antes de windows.h.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

namespace tavrel::usbip {

namespace {

// The default argument is evaluated at each call, so erroSistema() must come right after the
// failed Winsock call, before anything that could replace the thread's last error. The number
// stays in the text, while ec carries a portable code for the listed cases, so callers can compare
// it without knowing Winsock.
Erro erroSistema(int codigo = WSAGetLastError()) {
  std::error_code ec(codigo, std::system_category());
  switch (codigo) {
  case WSAECONNRESET:
  case WSAECONNABORTED:
    // Reset (10054) and aborted (10053) connections both compare equal to errc::connection_reset.
    ec = std::make_error_code(std::errc::connection_reset);
    break;
  case WSAECONNREFUSED:
    ec = std::make_error_code(std::errc::connection_refused);
    break;
  case WSAETIMEDOUT:
    ec = std::make_error_code(std::errc::timed_out);
    break;
  default:
    break;
  }
  return Erro("erro de socket " + std::to_string(codigo) + ": " + ec.message(), ec);
}

// Soquete is signed and SOCKET is not; INVALID_SOCKET, with all bits set, survives the round trip
// as -1.
SOCKET s(Soquete fd) { return static_cast<SOCKET>(fd); }

void semAtraso(SOCKET fd) {
  BOOL um = TRUE;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&um), sizeof um);
}

void semHeranca(SOCKET fd) {
  // The third argument holds the new value of the masked flag, so 0 clears inheritance and leaves
  // the other handle flags alone.
  SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
}

SOCKET novoSocket(int familia, int tipo, int protocolo) {
  // Unlike socket(), WSASocketW makes an overlapped socket only when asked, hence the explicit
  // flag.
  return WSASocketW(familia, tipo, protocolo, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Acorda quem espera num recv, send ou accept bloqueante de outra tarefa: o shutdown sozinho
// não basta para a escuta nem garante o recv no Windows; cancelar a E/S do handle sim.
void acordar(SOCKET fd) {
  ::shutdown(fd, SD_BOTH);
  // A null OVERLAPPED cancels every pending operation on this handle, whichever thread of the
  // process started it.
  CancelIoEx(reinterpret_cast<HANDLE>(fd), nullptr);
}

std::uint16_t porta(const sockaddr_in &a) { return ntohs(a.sin_port); }

} // namespace

ConexaoTCP::ConexaoTCP(Soquete fd) : fd_(fd) { semAtraso(s(fd_)); }

ConexaoTCP::~ConexaoTCP() {
  // Soltar stores INVALID_SOCKET, so a socket handed over is left to its new owner.
  if (s(fd_) != INVALID_SOCKET)
    ::closesocket(s(fd_));
}

Soquete ConexaoTCP::Soltar() { return std::exchange(fd_, Soquete(INVALID_SOCKET)); }

Resultado<std::size_t> ConexaoTCP::Read(std::span<std::uint8_t> destino) {
  // recv takes an int length, so the request is capped at 1 GiB; a larger destino just gets a
  // shorter read, which Read allows anyway.
  int quer = int(std::min<std::size_t>(destino.size(), 1u << 30));
  int n = ::recv(s(fd_), reinterpret_cast<char *>(destino.data()), quer, 0);
  if (n > 0)
    return static_cast<std::size_t>(n);
  if (n == 0)
    return erroFim();
  // Saved at once, because a later Winsock call may replace it.
  int codigo = WSAGetLastError();
  // Fechada por Close() de outra tarefa (recepção cancelada ou desligada): fim, como no POSIX.
  if (codigo == WSA_OPERATION_ABORTED || codigo == WSAESHUTDOWN || codigo == WSAEINTR)
    return erroFim();
  return erroSistema(codigo);
}

Resultado<std::size_t> ConexaoTCP::Write(std::span<const std::uint8_t> dados) {
  std::size_t feito = 0;
  while (feito < dados.size()) {
    // The same int limit as in Read, but here the loop goes on until all is sent: 3 GiB goes out
    // in at least three calls. On an error the count already sent is not reported.
    int quer = int(std::min<std::size_t>(dados.size() - feito, 1u << 30));
    int n = ::send(s(fd_), reinterpret_cast<const char *>(dados.data() + feito), quer, 0);
    if (n == SOCKET_ERROR)
      return erroSistema();
    feito += static_cast<std::size_t>(n);
  }
  return feito;
}

std::size_t ConexaoTCP::TentarEscrever(std::span<const std::uint8_t>) { return 0; }

Erro ConexaoTCP::Close() {
  // Only wakes the waiting threads; the handle is closed by the destructor, so its value cannot be
  // reused while another thread is still inside Read or Write.
  acordar(s(fd_));
  return {};
}

std::uint16_t ConexaoTCP::PortaLocal() const {
  sockaddr_in a{};
  int tam = sizeof a;
  ::getsockname(s(fd_), reinterpret_cast<sockaddr *>(&a), &tam);
  return porta(a);
}

std::uint16_t ConexaoTCP::PortaRemota() const {
  sockaddr_in a{};
  int tam = sizeof a;
  ::getpeername(s(fd_), reinterpret_cast<sockaddr *>(&a), &tam);
  return porta(a);
}

Resultado<std::unique_ptr<ConexaoTCP>> ConectarTCP(const std::string &host, std::uint16_t porta) {
  // Winsock functions, getaddrinfo included, fail before WSAStartup has run, so this check has to
  // come first.
  if (!winsockIniciado())
    return Erro("winsock indisponivel");
  addrinfo dica{};
  dica.ai_family = AF_INET;
  dica.ai_socktype = SOCK_STREAM;
  addrinfo *lista = nullptr;
  std::string servico = std::to_string(porta);
  if (int r = ::getaddrinfo(host.c_str(), servico.c_str(), &dica, &lista); r != 0)
    return erroSistema(r).embrulhar("endereco invalido");
  // Each failed address overwrites this, so the caller sees the last error, or this text if the
  // list was empty.
  Erro ultimo("endereco sem resultados");
  for (addrinfo *a = lista; a; a = a->ai_next) {
    SOCKET fd = novoSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd == INVALID_SOCKET) {
      ultimo = erroSistema();
      continue;
    }
    if (::connect(fd, a->ai_addr, int(a->ai_addrlen)) == 0) {
      ::freeaddrinfo(lista);
      return std::make_unique<ConexaoTCP>(Soquete(fd));
    }
    // Built before closesocket, which can change the last error.
    ultimo = erroSistema();
    ::closesocket(fd);
  }
  ::freeaddrinfo(lista);
  return ultimo;
}

Resultado<std::unique_ptr<EscutaTCP>> EscutaTCP::Abrir(std::uint16_t porta) {
  if (!winsockIniciado())
    return Erro("winsock indisponivel");
  SOCKET fd = novoSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID_SOCKET)
    return erroSistema();
  // Ninguém mais pode escutar a mesma porta (o padrão do Windows deixaria com SO_REUSEADDR).
  BOOL um = TRUE;
  ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&um), sizeof um);
  sockaddr_in end{};
  end.sin_family = AF_INET;
  end.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  end.sin_port = htons(porta);
  // listen runs only if bind worked, and either failure ends in the same cleanup, with the error
  // captured before the socket is closed.
  if (::bind(fd, reinterpret_cast<sockaddr *>(&end), sizeof end) != 0 || ::listen(fd, 16) != 0) {
    Erro e = erroSistema();
    ::closesocket(fd);
    return e;
  }
  // Reads back the port chosen at bind, the only way to know it when porta is 0.
  int tam = sizeof end;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&end), &tam);
  return std::unique_ptr<EscutaTCP>(new EscutaTCP(Soquete(fd), ntohs(end.sin_port)));
}

EscutaTCP::~EscutaTCP() { ::closesocket(s(fd_)); }

Resultado<std::unique_ptr<ConexaoTCP>> EscutaTCP::Aceitar() {
  for (;;) {
    SOCKET c = ::accept(s(fd_), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      // Done before the socket is handed out, to keep short the time in which a child process
      // could inherit it.
      semHeranca(c);
      return std::make_unique<ConexaoTCP>(Soquete(c));
    }
    int codigo = WSAGetLastError();
    // WSAECONNRESET here means that a client left before being accepted, which says nothing about
    // the listener, so the loop goes on. Codes outside this pair, such as WSA_OPERATION_ABORTED,
    // end it.
    if (codigo != WSAEINTR && codigo != WSAECONNRESET)
      return erroSistema(codigo);
  }
}

void EscutaTCP::Fechar() { acordar(s(fd_)); }

} // namespace tavrel::usbip

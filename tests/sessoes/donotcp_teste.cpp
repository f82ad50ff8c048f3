/*
 * Checks that the process at the other end of a loopback TCP connection can be found from the two
 * ports seen on our end. Each platform has its own live test: the test process listens, a child
 * connects and stays, and pidDaConexao is asked while the connection is still open. The last test
 * runs on both platforms without sockets or a child: it feeds hand-built tables to pidNaTabelaTCP,
 * including a missing row and buffers that are too short.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#ifdef _WIN32
#include <winsock2.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "agente/donotcp.hpp"

namespace tavrel::agente {
namespace {

#ifdef _WIN32
// GetExtendedTcpTable de verdade: um processo filho conecta no loopback e a tabela diz o pid
// dele (e não o nosso, dono da outra ponta).
TEST(DonoTCP, AchaOProcessoQueConectou) {
  WSADATA dados;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &dados), 0);
  SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the system picks a free port; getsockname below writes it back into
  // a for the child's command line.
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l, 4), 0);
  int n = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr *>(&a), &n);

  std::string programa = CONECTAR;
  std::wstring linha = L"\"" + std::wstring(programa.begin(), programa.end()) + L"\" " +
                       std::to_wstring(ntohs(a.sin_port));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it gets the string's own mutable buffer.
  ASSERT_TRUE(CreateProcessW(nullptr, linha.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi))
      << GetLastError();
  SOCKET c = accept(l, nullptr, nullptr);
  ASSERT_NE(c, INVALID_SOCKET);
  auto porta = [&](bool remota) {
    sockaddr_in b{};
    int t = sizeof b;
    remota ? getpeername(c, reinterpret_cast<sockaddr *>(&b), &t)
           : getsockname(c, reinterpret_cast<sockaddr *>(&b), &t);
    return ntohs(b.sin_port);
  };
  // Asked before the child is killed, because the connection must still be in the table. The
  // result is asserted only after the kill, so a failed lookup does not leave the child running.
  auto pid = pidDaConexao(porta(false), porta(true));
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_TRUE(pid) << pid.erro().texto();
  EXPECT_FALSE(pidDaConexao(porta(false), 1));
  closesocket(c);
  closesocket(l);
  // A linha da conexão foi achada; o Wine 8 não sabe o processo dono dos sockets e diz 0.
  if (*pid == 0)
    GTEST_SKIP() << "o Wine nao informa o processo dono na tabela TCP (pid 0)";
  EXPECT_EQ(*pid, pi.dwProcessId);
  EXPECT_NE(*pid, GetCurrentProcessId());
}
#else
std::uint16_t porta(int fd, bool remota) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  remota ? getpeername(fd, reinterpret_cast<sockaddr *>(&a), &n)
         : getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
  return ntohs(a.sin_port);
}

int escutar() {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(l, 4);
  return l;
}

void conectar(std::uint16_t p) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(p);
  connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
  pause(); // fica com a conexão aberta até o teste terminar
}

TEST(DonoTCP, AchaOProcessoQueConectou) {
  int l = escutar();
  // The child inherits l and reads the chosen port from it; conectar then holds it in pause, so
  // only the parent goes on to accept.
  pid_t filho = fork();
  if (filho == 0)
    conectar(porta(l, false));
  int c = accept(l, nullptr, nullptr);
  ASSERT_GE(c, 0);
  auto pid = pidDaConexao(porta(c, false), porta(c, true));
  kill(filho, SIGKILL);
  waitpid(filho, nullptr, 0);
  ASSERT_TRUE(pid) << pid.erro().texto();
  EXPECT_EQ(*pid, std::uint32_t(filho));
  EXPECT_FALSE(pidDaConexao(porta(c, false), 1));
  close(c);
  close(l);
}
#endif

TEST(DonoTCP, TabelaDoWindows) {
  auto linha = [](std::uint32_t portaLocal, std::uint32_t portaRemota, std::uint32_t pid) {
    // Swaps the two low bytes, since the table holds ports in network order: 3240 is 0x0ca8 and
    // becomes 0xa80c.
    auto rede = [](std::uint32_t p) { return ((p & 0xff) << 8) | (p >> 8); };
    std::uint32_t campos[6] = {5, 0x0100007f, rede(portaLocal), 0x0100007f, rede(portaRemota), pid};
    return std::string(reinterpret_cast<char *>(campos), sizeof campos);
  };
  auto tabela = [&](std::uint32_t n, const std::string &linhas) {
    return std::string(reinterpret_cast<char *>(&n), 4) + linhas;
  };
  EXPECT_EQ(portaRede(0x901f), 0x1f90);
  std::string linhas = linha(3240, 50000, 4) + linha(50000, 3240, 4321) + linha(50001, 3240, 4);
  // A nossa conexão: porta local 3240, remota 50000 -> a linha do lado que conectou.
  EXPECT_EQ(pidNaTabelaTCP(tabela(3, linhas), 3240, 50000).valor(), 4321u);
  // The ports are matched crosswise: our remote 50001 is the local port of the third row, whose
  // remote port is our 3240, so the answer is pid 4.
  EXPECT_EQ(pidNaTabelaTCP(tabela(3, linhas), 3240, 50001).valor(), 4u);
  auto ausente = pidNaTabelaTCP(tabela(3, linhas), 3240, 1);
  EXPECT_EQ(ausente.erro().texto(), "conexao nao encontrada na tabela TCP");
  // Contagem maior que o conteúdo: nunca lê além do buffer.
  EXPECT_FALSE(pidNaTabelaTCP(tabela(1000, linha(1, 2, 3)), 3240, 50000));
  // Two bytes cannot even hold the four-byte row count.
  EXPECT_FALSE(pidNaTabelaTCP("ab", 1, 2));
}

} // namespace
} // namespace tavrel::agente

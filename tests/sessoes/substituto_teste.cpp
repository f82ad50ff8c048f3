/*
 * Runs the SUBSTITUTO program as a separate process against a simulated USB/IP server and checks
 * the virtual port it leaves behind. Each test points TAVREL_VHCI at its own temporary folder
 * before starting anything, then looks at the ports through vhci. The first test goes through
 * attach, an echo over the port's Unix socket and detach, in that order; the second checks that a
 * failed attach leaves no port.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "../usbip/servidor_simulado.hpp"
#include "comum/processo.hpp"
#include "usbenum/vhci_linux.hpp"

namespace fs = std::filesystem;

namespace tavrel {
namespace {

// Returns a connected descriptor that the caller must close, or -1 with the socket already closed.
int conectarUnix(const fs::path &caminho) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string s = caminho.string();
  std::copy(s.begin(), s.end(), a.sun_path);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Substituto, AnexaEnumeraLevaBytesEDesanexa) {
  fs::path pasta = fs::temp_directory_path() / ("tavrel-vhci-teste-" + std::to_string(::getpid()));
  fs::remove_all(pasta);
  ::setenv("TAVREL_VHCI", pasta.c_str(), 1);
  usbip::teste::ServidorSimulado servidor(usbdk::simulado::IdSerial);
  ASSERT_TRUE(servidor.s);

  auto r = executar({SUBSTITUTO, "-t", std::to_string(servidor.porta()), "attach", "-r",
                     "127.0.0.1", "-b", "1-1", "--once", "--serial", "TAVSIM0001"});
  ASSERT_FALSE(r.erro) << r.erro.texto() << ": " << r.saida;
  EXPECT_NE(r.saida.find("port 1"), std::string::npos) << r.saida;

  auto porta = vhci::lerPorta(1);
  ASSERT_TRUE(porta);
  EXPECT_TRUE(porta->iniciado);
  EXPECT_EQ(porta->VID, "1209");
  EXPECT_EQ(porta->PID, "7A01");

  // A porta serial simulada devolve o que recebe: 1 MiB ida e volta, byte a byte igual.
  int fd = conectarUnix(vhci::soqueteDaPorta(1));
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> enviado(1 << 20);
  std::mt19937 g(7);
  for (auto &b : enviado)
    b = std::uint8_t(g());
  // Writing and reading run side by side because the bytes come back while others are still going
  // out: one thread writing the whole 1 MiB first could block once the buffers filled with nobody
  // reading.
  std::thread escritor([&] {
    for (std::size_t feito = 0; feito < enviado.size();) {
      ssize_t n =
          ::write(fd, enviado.data() + feito, std::min<std::size_t>(65536, enviado.size() - feito));
      if (n <= 0)
        return;
      // write may accept less than was asked, so the next round resumes after the bytes really
      // taken.
      feito += std::size_t(n);
    }
  });
  std::vector<std::uint8_t> recebido;
  std::uint8_t buf[65536];
  while (recebido.size() < enviado.size()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    recebido.insert(recebido.end(), buf, buf + n);
  }
  escritor.join();
  ::close(fd);
  EXPECT_TRUE(recebido == enviado) << recebido.size() << " bytes recebidos";

  auto d = executar({SUBSTITUTO, "detach", "-p", "1"});
  EXPECT_FALSE(d.erro) << d.saida;
  EXPECT_FALSE(vhci::lerPorta(1));
  // The port was released just above, so a second detach has to report an error.
  auto de_novo = executar({SUBSTITUTO, "detach", "-p", "1"});
  EXPECT_TRUE(de_novo.erro);
  fs::remove_all(pasta);
}

TEST(Substituto, BusIdErradoFalhaSemOcuparPorta) {
  fs::path pasta = fs::temp_directory_path() / ("tavrel-vhci-teste2-" + std::to_string(::getpid()));
  ::setenv("TAVREL_VHCI", pasta.c_str(), 1);
  usbip::teste::ServidorSimulado servidor(usbdk::simulado::IdSerial);
  ASSERT_TRUE(servidor.s);
  // The other test attaches bus id 1-1 from the same kind of server; 9-9 must be refused.
  auto r = executar({SUBSTITUTO, "-t", std::to_string(servidor.porta()), "attach", "-r",
                     "127.0.0.1", "-b", "9-9", "--once"});
  EXPECT_TRUE(r.erro);
  EXPECT_TRUE(vhci::portas().empty());
  fs::remove_all(pasta);
}

} // namespace
} // namespace tavrel

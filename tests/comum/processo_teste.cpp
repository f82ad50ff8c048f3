#include <gtest/gtest.h>

#include "comum/processo.hpp"

#ifdef _WIN32
#include <cstdint>

#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tavrel {

#ifdef _WIN32
// CreateProcessW de verdade: janela escondida, argumentos citados como o Windows os separa
// (brancos, aspas, barras no fim, vazio, acentos), saídas juntas e o código de saída.
TEST(Executar, FilhoComJanelaEscondidaArgumentosESaida) {
  int pid = 0;
  auto r = executar({FILHO, "3", "a b", "", "aspas \"x\"", "barra\\", "c:\\pasta com espaço\\"},
                    [&](int p) { pid = p; });
  EXPECT_GT(pid, 0);
  EXPECT_EQ(r.status, 3);
  ASSERT_TRUE(r.erro);
  EXPECT_EQ(r.erro.texto(), "exit status 3");
  EXPECT_EQ(r.saida, "arg=a b\narg=\narg=aspas \"x\"\narg=barra\\\narg=c:\\pasta com "
                     "espaço\\\nmostrar=0 usa=1\nerro\n");
  auto ok = executar({FILHO, "0"});
  EXPECT_FALSE(ok.erro);
  EXPECT_EQ(ok.status, 0);
}

// Uma alça herdável deste processo (como um socket do Winsock) não vai para o filho: o filho
// tenta sinalizar o evento pelo número da alça, e o evento daqui segue sem sinal.
TEST(Executar, FilhoNaoHerdaAlcas) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(h, nullptr);
  auto r = executar({FILHO, "sinalizar", std::to_string(reinterpret_cast<std::uintptr_t>(h))});
  EXPECT_FALSE(r.erro);
  EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_TIMEOUT));
  CloseHandle(h);
}

TEST(Executar, ProgramaInexistente) {
  auto r = executar({"C:\\nao\\existe\\programa.exe"});
  ASSERT_TRUE(r.erro);
  EXPECT_NE(r.erro.texto().find("programa.exe"), std::string::npos);
}
#else
TEST(Executar, CapturaSaidaEErroJuntasEStatus) {
  int pid = 0;
  auto r = executar({"sh", "-c", "echo um; echo dois >&2; exit 3"}, [&](int p) { pid = p; });
  EXPECT_GT(pid, 0);
  EXPECT_EQ(r.status, 3);
  ASSERT_TRUE(r.erro);
  EXPECT_EQ(r.erro.texto(), "exit status 3");
  EXPECT_EQ(r.saida, "um\ndois\n");

  auto ok = executar({"echo", "a b", "$HOME", ";", "c"});
  EXPECT_FALSE(ok.erro);
  EXPECT_EQ(ok.saida, "a b $HOME ; c\n"); // sem shell: nada é interpretado
}

// Um descritor sem CLOEXEC (como os sockets que o Asio aceita) não chega ao filho.
TEST(Executar, FilhoNaoHerdaDescritores) {
  int fd = ::dup(1);
  ASSERT_GE(fd, 3);
  auto r = executar({"sh", "-c", "[ ! -e /dev/fd/" + std::to_string(fd) + " ]"});
  ::close(fd);
  EXPECT_FALSE(r.erro) << r.saida;
}

TEST(Executar, ProgramaInexistente) {
  auto r = executar({"/nao/existe/programa"});
  ASSERT_TRUE(r.erro);
  EXPECT_NE(r.erro.texto().find("/nao/existe/programa"), std::string::npos);
}

#endif

} // namespace tavrel

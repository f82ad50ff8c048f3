// A mesma sessão de aparelho de ponta a ponta, com o agente do cliente sendo o .exe do Windows
// rodando no Wine: servidor de retransmissão e técnico (com o substituto) do Linux no loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

#include "cena.hpp"
#include "usbdk/simulado.hpp"

namespace tavrel::cena {
namespace {

const std::string Serial = usbdk::simulado::IdSerial;

fs::path agenteWindows() {
  if (const char *p = std::getenv("TAVREL_AGENTE_WINDOWS"); p && *p)
    return p;
  return AGENTE_WINDOWS;
}

// Com quedas de túnel dos dois lados, os ecos conferidos byte a byte se repetem até os túneis
// terem caído algumas vezes no meio deles; no fim o aparelho volta ao cliente do Windows, que
// para limpo pelo fim da entrada padrão.
TEST(SessaoWindows, ClienteNoWineTransfereComQuedasEDevolve) {
  const fs::path exe = agenteWindows();
  ASSERT_TRUE(fs::exists(exe)) << exe << " nao existe: compile o preset mingw antes";
  auto montada = Cena::Montar({.bin = BIN, .quedas = true, .clienteWindows = exe, .wine = WINE});
  ASSERT_TRUE(montada) << montada.erro().texto();
  auto &c = *montada;
  c->manter = true;
  ASSERT_FALSE(c->entrarTecnico());
  ASSERT_FALSE(c->juntarCliente());
  auto porta = c->conectar(Serial, 60s);
  ASSERT_TRUE(porta) << porta.erro().texto();
  EXPECT_EQ(c->contarNoLog("cliente", "compartilhando " + Serial), 1);
  {
    auto p = PortaSerial::Abrir(*porta);
    ASSERT_TRUE(p) << p.erro().texto();
    auto quedas = [&] { return c->quedasTecnico() + c->quedasCliente(); };
    int ecos = 0;
    for (; ecos < 40 && (ecos == 0 || quedas() < 3); ++ecos) {
      auto m = ecoar(**p, std::uint64_t(8) << 20, std::uint32_t(11 + ecos));
      ASSERT_TRUE(m) << "eco " << ecos << ": " << m.erro().texto();
    }
    std::fprintf(stderr, "%d x 8 MiB com %d quedas no tecnico e %d no cliente do Windows\n", ecos,
                 c->quedasTecnico(), c->quedasCliente());
    EXPECT_GE(quedas(), 3);
  }
  ASSERT_FALSE(c->desconectar(Serial, 60s));
  EXPECT_TRUE(esperarAte([&] { return c->listadoNoCliente(Serial); }, 10s));
  EXPECT_EQ(c->contarNoLog("cliente", "RECUSADA"), 0);

  // Parada limpa do .exe: o log dele mostra o encerramento e ele sai com 0.
  int st = c->cliente->parar();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
  EXPECT_EQ(c->contarNoLog("cliente", "encerrando (fim da entrada padrao)"), 1);
  if (!::testing::Test::HasFailure())
    c->manter = false;
  else
    std::fprintf(stderr, "logs em %s\n", c->pasta().c_str());
}

} // namespace
} // namespace tavrel::cena

// Sessões de aparelho de ponta a ponta com processos de verdade no loopback: servidor de
// retransmissão, agente do técnico com o substituto do cliente USB/IP e agente do cliente com
// aparelhos simulados.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "agente/config.hpp"
#include "cena.hpp"
#include "usbdk/simulado.hpp"
#include "usbenum/vhci_linux.hpp"

namespace tavrel::cena {
namespace {

const std::string Serial = usbdk::simulado::IdSerial;

std::unique_ptr<Cena> montar(Opcoes op = {}) {
  op.bin = BIN;
  auto c = Cena::Montar(std::move(op));
  EXPECT_TRUE(c) << c.erro().texto();
  if (!c)
    return nullptr;
  // Falhou? Os logs ficam para quem for olhar.
  (*c)->manter = true;
  return std::move(*c);
}

// Técnico na conta, cliente junto e a serial simulada anexada no técnico.
std::unique_ptr<Cena> comAparelho(int &porta, Opcoes op = {}) {
  auto c = montar(std::move(op));
  if (!c)
    return nullptr;
  Erro e = c->entrarTecnico();
  if (!e)
    e = c->juntarCliente();
  auto p = e ? Resultado<int>(e) : c->conectar(Serial);
  EXPECT_TRUE(p) << p.erro().texto();
  porta = p ? *p : 0;
  return p ? std::move(c) : nullptr;
}

void fim(std::unique_ptr<Cena> &c) {
  if (c && !::testing::Test::HasFailure())
    c->manter = false;
  if (c && c->manter)
    std::fprintf(stderr, "logs em %s\n", c->pasta().c_str());
  c.reset();
}

bool anexado() {
  for (const auto &p : vhci::portas())
    if (p.iniciado)
      return true;
  return false;
}

std::string diagnosticos(const fs::path &pasta) {
  std::string tudo;
  std::error_code ec;
  for (const auto &e : fs::recursive_directory_iterator(pasta / "diagnosticos", ec))
    if (e.is_regular_file()) {
      std::ifstream f(e.path());
      tudo.append(std::istreambuf_iterator<char>(f), {});
    }
  return tudo;
}

// Conectar, transferir, parar: o aparelho volta ao cliente, aparece de novo na lista dele e o
// registro das transferências chega ao servidor como diagnóstico.
TEST(SessaoIntegracao, ConectaTransfereEDevolve) {
  int porta = 0;
  auto c = comAparelho(porta);
  ASSERT_TRUE(c);
  {
    auto p = PortaSerial::Abrir(porta);
    ASSERT_TRUE(p) << p.erro().texto();
    auto m = ecoar(**p, 8 << 20);
    ASSERT_TRUE(m) << m.erro().texto();
    auto t = idasEVoltas(**p, 20);
    ASSERT_TRUE(t) << t.erro().texto();
  }
  EXPECT_EQ(c->contarNoLog("cliente", "compartilhando " + Serial), 1);
  EXPECT_EQ(c->contarNoLog("tecnico", "plugado na porta virtual"), 1);

  ASSERT_FALSE(c->desconectar(Serial));
  EXPECT_TRUE(
      esperarAte([&] { return c->contarNoLog("tecnico", "desplugado deste PC") == 1; }, 5s));
  EXPECT_TRUE(esperarAte([&] { return c->listadoNoCliente(Serial); }, 5s));
  EXPECT_TRUE(esperarAte([&] { return !diagnosticos(c->pasta()).empty(); }, 5s));
  EXPECT_EQ(c->contarNoLog("cliente", "RECUSADA"), 0);
  EXPECT_EQ(c->contarNoLog("tecnico", "RECUSADA"), 0);
  fim(c);
}

// Cada transporte de túnel cai a cada 0,5–1,5 s: 64 MiB vão e voltam iguais. Um eco de 64 MiB
// pode acabar antes da primeira queda; os ecos (cada um conferido) se repetem até os túneis
// terem caído algumas vezes no meio deles.
TEST(SessaoIntegracao, SessentaEQuatroMiBComQuedasDeTunel) {
  int porta = 0;
  auto c = comAparelho(porta, {.quedas = true});
  ASSERT_TRUE(c);
  auto p = PortaSerial::Abrir(porta);
  ASSERT_TRUE(p) << p.erro().texto();
  auto quedas = [&] { return c->quedasTecnico() + c->quedasCliente(); };
  double segundos = 0;
  int ecos = 0;
  for (; ecos < 20 && (ecos == 0 || quedas() < 4); ++ecos) {
    auto m = ecoar(**p, std::uint64_t(64) << 20, std::uint32_t(7 + ecos));
    ASSERT_TRUE(m) << m.erro().texto();
    segundos += m->segundos;
  }
  std::fprintf(stderr, "%d x 64 MiB em %.1f s com %d + %d quedas\n", ecos, segundos,
               c->quedasTecnico(), c->quedasCliente());
  EXPECT_GE(quedas(), 4);
  p->reset();
  ASSERT_FALSE(c->desconectar(Serial));
  fim(c);
}

// A sessão de controle cai e volta dentro da carência: o aparelho segue funcionando. O
// servidor some por mais que a carência: o cliente devolve o aparelho.
TEST(SessaoIntegracao, CarenciaDaSessaoDeControle) {
  int porta = 0;
  auto c = comAparelho(porta, {.graca = 3});
  ASSERT_TRUE(c);

  c->tecnico->escrever("reconectar");
  c->cliente->escrever("reconectar");
  ASSERT_TRUE(esperarAte(
      [&] {
        return c->contarNoLog("tecnico", "conectado a") >= 2 &&
               c->contarNoLog("cliente", "conectado a") >= 2;
      },
      10s));
  {
    auto p = PortaSerial::Abrir(porta);
    ASSERT_TRUE(p) << p.erro().texto();
    auto m = ecoar(**p, 1 << 20);
    ASSERT_TRUE(m) << m.erro().texto();
  }
  EXPECT_EQ(c->contarNoLog("cliente", "devolvido ao Windows"), 0);
  EXPECT_EQ(c->contarNoLog("tecnico", "desplugado"), 0);

  c->pararServidor();
  EXPECT_TRUE(
      esperarAte([&] { return c->contarNoLog("cliente", "devolvido ao Windows") == 1; }, 15s));
  // Sem login recusado o servidor não disse que algo segue: o técnico solta a porta também.
  EXPECT_TRUE(esperarAte([] { return !anexado(); }, 15s));
  EXPECT_EQ(c->contarNoLog("tecnico", "(0 seguem ate o fim do tempo pago)"), 1);
  EXPECT_EQ(c->contarNoLog("tecnico", "login recusado"), 0);
  fim(c);
}

// O token do técnico é revogado por fora (POST /api/sair, como faz a saída em outro lugar) com
// o aparelho no tempo pago: na volta, a recusa é a primeira resposta do servidor e diz que os
// aparelhos seguem. O técnico fica sem login, mas o aparelho segue anexado e funcionando além da
// carência, até o fim do tempo pago (`uso_ate`).
TEST(SessaoIntegracao, LoginRecusadoMantemOAparelhoPago) {
  int porta = 0;
  auto c = comAparelho(porta, {.graca = 2});
  ASSERT_TRUE(c);
  auto cfg = agente::CarregarConfig(c->pasta() / "tecnico" / "tecnico.json");
  ASSERT_TRUE(cfg.config) << cfg.erro.texto();
  const std::string token = cfg.config->Atual().credencial;
  ASSERT_EQ(token.size(), 64u);
  std::string base = c->url().substr(0, c->url().size() - 3);
  base.replace(0, 3, "https");
  const std::string cmd = "curl -sk -o /dev/null -w '%{http_code}' -X POST -H 'Authorization: "
                          "Bearer " +
                          token + "' " + base + "/api/sair";
  std::string status;
  if (FILE *f = ::popen(cmd.c_str(), "r")) {
    char buf[16] = {};
    status = std::fgets(buf, sizeof buf, f) ? buf : "";
    ::pclose(f);
  }
  ASSERT_EQ(status, "204");

  c->tecnico->escrever("reconectar");
  auto e = c->tecnico->esperar(
      [](const Json &j) { return j.value("precisa_credencial", false) && j.contains("uso_ate"); },
      15s);
  ASSERT_TRUE(e) << "o tecnico nao ficou com os aparelhos pagos";
  EXPECT_EQ(c->contarNoLog("tecnico", "login recusado: 1 aparelho(s) em uso seguem"), 1);
  // A carência do agente passa e só os aparelhos fora do tempo pago param.
  ASSERT_TRUE(esperarAte(
      [&] { return c->contarNoLog("tecnico", "(1 seguem ate o fim do tempo pago)") == 1; }, 10s));
  EXPECT_TRUE(c->tecnico->estado().contains("uso_ate"));
  EXPECT_TRUE(anexado());
  {
    auto p = PortaSerial::Abrir(porta);
    ASSERT_TRUE(p) << p.erro().texto();
    auto m = ecoar(**p, 1 << 20);
    ASSERT_TRUE(m) << m.erro().texto();
  }
  EXPECT_EQ(c->contarNoLog("tecnico", "desplugado"), 0);
  EXPECT_EQ(c->contarNoLog("cliente", "devolvido ao Windows"), 0);
  fim(c);
}

// O técnico morre sem parar nada e volta: o servidor ainda lista a sessão, que não existe mais
// no técnico; ele pede o fim e o cliente devolve o aparelho.
TEST(SessaoIntegracao, ReconciliacaoDepoisDeReiniciar) {
  int porta = 0;
  auto c = comAparelho(porta);
  ASSERT_TRUE(c);

  c->tecnico->parar(SIGKILL);
  c->tecnico.reset();
  c->reiniciarTecnico();
  EXPECT_TRUE(esperarAte(
      [&] { return c->contarNoLog("tecnico", "nao existe mais neste PC: pedindo o fim") == 1; },
      15s));
  EXPECT_TRUE(
      esperarAte([&] { return c->contarNoLog("cliente", "devolvido ao Windows") == 1; }, 15s));
  // A porta virtual deixada pelo técnico morto se solta quando a conexão dela cai.
  EXPECT_TRUE(esperarAte([] { return !anexado(); }, 10s));
  fim(c);
}

} // namespace
} // namespace tavrel::cena

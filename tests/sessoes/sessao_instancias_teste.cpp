// O servidor em duas instâncias atrás do HAProxy (o haproxy.cfg entregue), dividindo um
// PostgreSQL, com os agentes de verdade: o técnico numa instância, o cliente na outra, e a do
// técnico (o lar da conta) morre com SIGKILL no meio da sessão de aparelho.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <sys/socket.h>

#include "cena.hpp"
#include "postgres_apoio.hpp"
#include "usbdk/simulado.hpp"
#include "usbenum/vhci_linux.hpp"

namespace tavrel::cena {
namespace {

const std::string Serial = usbdk::simulado::IdSerial;

bool noPath(const std::string &programa) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  std::string d;
  while (std::getline(path, d, ':'))
    if (!d.empty() && ::access((fs::path(d) / programa).c_str(), X_OK) == 0)
      return true;
  return false;
}

// Linhas do log de `quem` que contêm todas as partes.
int linhas(const Cena &c, const std::string &quem, const std::vector<std::string> &partes) {
  std::ifstream f(c.pasta() / (quem + ".log"));
  std::string l;
  int n = 0;
  while (std::getline(f, l))
    n += std::all_of(partes.begin(), partes.end(),
                     [&](const std::string &p) { return l.find(p) != std::string::npos; });
  return n;
}

// Conexões no saldo da conta da cena, lidas do banco pelo subcomando de administração.
std::optional<long> conexoes(const Cena &c) {
  auto r = c.administrar({"contas"});
  if (!r)
    return std::nullopt;
  std::istringstream s(*r);
  std::string l;
  while (std::getline(s, l)) {
    if (l.find("\t" + c.email() + "\t") == std::string::npos)
      continue;
    auto fim = l.find(" conexoes\t");
    auto ini = l.rfind('\t', fim);
    if (fim != std::string::npos && ini != std::string::npos)
      return std::stol(l.substr(ini + 1, fim - ini - 1));
  }
  return std::nullopt;
}

// Os ids das sessões de aparelho guardadas no banco.
std::vector<std::string> sessoes(const Cena &c) {
  std::vector<std::string> ids;
  auto r = c.administrar({"sessoes"});
  std::istringstream s(r ? *r : "");
  std::string l;
  while (std::getline(s, l))
    if (!l.empty())
      ids.push_back(l.substr(0, l.find('\t')));
  return ids;
}

std::optional<int> portaDoAparelho() {
  for (const auto &p : vhci::portas())
    if (p.iniciado && p.VID == "1209" && p.PID == "7A01")
      return p.numero;
  return std::nullopt;
}

// A instância (0 ou 1) que juntou os lados do canal 1 da sessão; -1 quando nenhuma.
int instanciaDoTunel(const Cena &c, const std::string &sessao) {
  for (int i = 0; i < 2; ++i)
    if (linhas(c, "servidor-" + Cena::nomeInstancia(i),
               {"tunel " + sessao.substr(0, 8) + "… canal 1: lados juntos"}) > 0)
      return i;
  return -1;
}

// A instância (0 ou 1) em cujo log o papel tem uma sessão de controle com o lar dado; -1
// quando nenhuma, ou as duas.
int instanciaDe(const Cena &c, const std::string &papel, const std::string &lar) {
  int achada = -1;
  for (int i = 0; i < 2; ++i)
    if (linhas(c, "servidor-" + Cena::nomeInstancia(i),
               {"sessao de controle de " + papel + " ", "lar " + lar + ")"}) > 0)
      achada = achada == -1 ? i : -2;
  return achada < 0 ? -1 : achada;
}

TEST(SessaoInstancias, InstanciaDoTecnicoMorreEASessaoSegueNaOutra) {
  if (teste::postgresDeTeste().empty())
    GTEST_SKIP() << teste::SemPostgres;
  if (!noPath("haproxy"))
    GTEST_SKIP() << "haproxy ausente: instale o pacote haproxy (scripts/pacotes.txt)";
  teste::BancoPostgresTeste banco;
  ASSERT_FALSE(banco.endereco().empty());
  auto montada = Cena::Montar(
      {.bin = BIN, .instancias = 2, .banco = banco.endereco(), .haproxy = HAPROXY_CFG});
  ASSERT_TRUE(montada) << montada.erro().texto();
  auto &c = *montada;
  c->manter = true; // falhou? os logs ficam

  // O técnico entra primeiro e o leastconn manda o cliente à outra instância. O técnico é o
  // primeiro da conta: a instância dele é o lar.
  ASSERT_FALSE(c->entrarTecnico());
  ASSERT_FALSE(c->juntarCliente());
  int a = -1, b = -1;
  ASSERT_TRUE(esperarAte(
      [&] {
        for (int i = 0; i < 2; ++i) {
          const auto nome = Cena::nomeInstancia(i);
          if (instanciaDe(*c, "tecnico", nome) == i)
            a = i;
        }
        if (a < 0)
          return false;
        b = instanciaDe(*c, "cliente", Cena::nomeInstancia(a));
        return b >= 0;
      },
      5s))
      << "tecnico e cliente nao foram vistos nas instancias (veja " << c->pasta() << ")";
  ASSERT_NE(a, b) << "tecnico e cliente na mesma instancia: o leastconn nao os separou";
  const std::string nomeB = Cena::nomeInstancia(b);

  // O hash da sessão escolhe a instância do túnel. A sessão se refaz (outra sessão, outro hash)
  // até o túnel ter ficado uma vez na B, que não é o lar (o aparelho só se anexa com o túnel
  // funcionando), e por fim em A, para a morte de A levar o túnel junto; até 12 tentativas. Só a
  // primeira gasta uma conexão: o período pago é do aparelho.
  const auto antes = conexoes(*c);
  ASSERT_TRUE(antes);
  Resultado<int> porta = Erro("sem tentativa");
  std::vector<std::string> guardadas;
  int tunel = -1;
  bool vistoEmB = false;
  for (int tentativa = 0; tentativa < 12 && !(vistoEmB && tunel == a); ++tentativa) {
    if (tentativa > 0) {
      ASSERT_FALSE(c->desconectar(Serial));
    }
    porta = c->conectar(Serial);
    ASSERT_TRUE(porta) << porta.erro().texto();
    guardadas = sessoes(*c);
    ASSERT_EQ(guardadas.size(), 1u);
    EXPECT_EQ(conexoes(*c), *antes - 1);
    ASSERT_TRUE(esperarAte([&] { return (tunel = instanciaDoTunel(*c, guardadas[0])) >= 0; }, 10s))
        << "o tunel nao apareceu no log de nenhuma instancia";
    vistoEmB = vistoEmB || tunel == b;
  }
  std::fprintf(stderr, "tunel na instancia %s (a do tecnico: %s; ja esteve na outra: %s)\n",
               Cena::nomeInstancia(tunel).c_str(), Cena::nomeInstancia(a).c_str(),
               vistoEmB ? "sim" : "nao");
  auto p = PortaSerial::Abrir(*porta);
  ASSERT_TRUE(p) << p.erro().texto();
  {
    auto m = ecoar(**p, 4 << 20, 1);
    ASSERT_TRUE(m) << m.erro().texto();
  }

  // A instância A morre com bytes passando; o eco, conferido byte a byte, termina depois que o
  // túnel (se estava em A) volta pela B. Um eco que parasse de vez seria cortado pelo prazo.
  const int quedasAntes = c->quedasTecnico() + c->quedasCliente();
  const int devolvidos = c->contarNoLog("cliente", "devolvido ao Windows");
  const int desplugados = c->contarNoLog("tecnico", "desplugado");
  auto eco = std::async(std::launch::async, [&] { return ecoar(**p, 128 << 20, 2); });
  std::this_thread::sleep_for(200ms);
  const auto morte = std::chrono::steady_clock::now();
  c->pararInstancia(a, SIGKILL);
  if (eco.wait_for(90s) != std::future_status::ready)
    ::shutdown((*p)->fd(), SHUT_RDWR);
  auto m = eco.get();
  ASSERT_TRUE(m) << m.erro().texto();

  // Os dois agentes voltam pelo HAProxy à B, que agora é o lar da conta, dentro da carência.
  ASSERT_TRUE(esperarAte(
      [&] {
        return instanciaDe(*c, "tecnico", nomeB) == b && instanciaDe(*c, "cliente", nomeB) == b &&
               c->tecnico->estado().value("conectado", false) &&
               c->cliente->estado().value("conectado", false);
      },
      60s))
      << "os agentes nao voltaram pela instancia " << nomeB << " (veja " << c->pasta() << ")";
  const auto volta = std::chrono::steady_clock::now() - morte;
  // As quedas dizem se o túnel morreu com A (em poucas rodadas ele não chega a ficar lá).
  const int quedas = c->quedasTecnico() + c->quedasCliente() - quedasAntes;
  std::fprintf(stderr, "agentes de volta pela instancia %s em %.1f s; quedas de tunel: %d\n",
               nomeB.c_str(), std::chrono::duration<double>(volta).count(), quedas);
  EXPECT_LT(volta, 75s);
  if (tunel == a) {
    // O túnel morreu com A e os dois lados se juntaram de novo na B.
    EXPECT_GT(quedas, 0);
    EXPECT_GT(linhas(*c, "servidor-" + nomeB,
                     {"tunel " + guardadas[0].substr(0, 8) + "… canal 1: lados juntos"}),
              0);
  }

  // A mesma sessão, na mesma porta virtual, sem outro "conectar": o aparelho segue funcionando.
  EXPECT_EQ(portaDoAparelho(), *porta);
  {
    auto m2 = ecoar(**p, 4 << 20, 3);
    ASSERT_TRUE(m2) << m2.erro().texto();
  }
  EXPECT_EQ(sessoes(*c), guardadas);
  EXPECT_EQ(linhas(*c, "servidor-" + nomeB, {"sessao ", " aberta: "}), 0);
  EXPECT_EQ(c->contarNoLog("cliente", "devolvido ao Windows"), devolvidos);
  EXPECT_EQ(c->contarNoLog("tecnico", "desplugado"), desplugados);
  // Uma conexão gasta ao todo: a troca de lar não cobra de novo.
  EXPECT_EQ(conexoes(*c), *antes - 1);

  p->reset();
  EXPECT_FALSE(c->desconectar(Serial));
  EXPECT_TRUE(sessoes(*c).empty());
  if (HasFailure() || std::getenv("TAVREL_CENA_MANTER"))
    std::fprintf(stderr, "logs em %s\n", c->pasta().c_str());
  else
    c->manter = false;
}

} // namespace
} // namespace tavrel::cena

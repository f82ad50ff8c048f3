// A lógica do servidor com um relógio de mentira: fim dos períodos pagos, carência de quem
// caiu e recusa do login com aparelho pago, sem esperar segundos de verdade.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "servidor/central.hpp"
#include "servidor/cripto.hpp"

namespace tavrel::servidor {
namespace {

namespace fs = std::filesystem;
using protocolo::Mensagem;
using namespace std::chrono_literals;

constexpr std::int64_t S = 1'000'000'000; // um segundo em ns
constexpr std::int64_t Graca = Central::GracaNs;

struct CanalFalso : Canal {
  std::vector<Mensagem> recebidas;
  bool fechado = false;
  void enviar(std::string texto) override {
    auto m = protocolo::decodificar<Mensagem>(texto);
    ASSERT_TRUE(m.ok()) << texto;
    recebidas.push_back(*m);
  }
  void fechar(std::uint16_t, std::string) override { fechado = true; }
  int contar(const std::string &tipo) const {
    return static_cast<int>(
        std::count_if(recebidas.begin(), recebidas.end(), [&](auto &m) { return m.Tipo == tipo; }));
  }
};

Mensagem ola(const std::string &id, const std::string &papel, const std::string &credencial) {
  protocolo::Ola o;
  o.ID = id;
  o.Nome = papel == protocolo::PapelTecnico ? "Bancada" : "Caixa";
  o.Papel = papel;
  o.Modo = "app";
  o.Credencial = credencial;
  o.Versao = protocolo::VersaoProtocolo;
  return Mensagem{.Tipo = "ola", .Ola = o};
}

// Uma conta com técnico e cliente online e uma sessão de aparelho aberta no instante t0.
class CentralComRelogio : public ::testing::Test {
protected:
  const std::string tecId = std::string(32, 'a'), cliId = std::string(32, 'c');
  const std::string token = aleatorioHex(32), aparelho = "USB\\VID_0483&PID_5740\\1";
  const std::int64_t t0 = 1'800'000'000 * S;
  std::int64_t agora = t0;
  fs::path pasta;
  std::unique_ptr<Banco> banco;
  Bloqueio bloqueio{10, 900s};
  std::unique_ptr<Central> central;
  std::int64_t idConta = 0;
  std::shared_ptr<CanalFalso> tec, cli;
  std::uint64_t ligTec = 0, ligCli = 0;
  std::string sessao;

  void SetUp() override {
    pasta = fs::temp_directory_path() / ("tavrel-central-" + aleatorioHex(6));
    fs::create_directories(pasta);
    auto b = Banco::abrir((pasta / "banco.db").string());
    ASSERT_TRUE(b.ok()) << b.erro().texto();
    banco = std::move(*b);
  }
  void TearDown() override {
    central.reset();
    banco.reset();
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }

  void subir() {
    central = std::make_unique<Central>(*banco, bloqueio, 100, [this] { return agora; });
  }

  void montar(bool cobra) {
    Conta c;
    c.email = "t@exemplo.com";
    c.senha = "-";
    c.codigo = "ABCD2345";
    c.cobra = cobra;
    c.conexoes = 5;
    c.segundos = 60;
    auto id = banco->criarConta(c);
    ASSERT_TRUE(id.ok());
    idConta = *id;
    banco->criarToken(sha256Hex(token), idConta, "");
    subir();
    conectarTecnico();
    ASSERT_NE(ligTec, 0u);
    cli = std::make_shared<CanalFalso>();
    ligCli = central->ola(cli, protocolo::codificar(ola(cliId, "cliente", "ABCD-2345")), "::1");
    ASSERT_NE(ligCli, 0u);
    protocolo::Dispositivo d;
    d.ID = aparelho;
    d.Nome = "Serial";
    central->mensagem(ligCli,
                      protocolo::codificar(Mensagem{.Tipo = "dispositivos", .Dispositivos = {d}}));
    central->mensagem(ligTec, protocolo::codificar(Mensagem{
                                  .Tipo = "conectar", .No = cliId, .Dispositivo = aparelho}));
    ASSERT_EQ(tec->contar("sessao"), 1);
    for (auto &m : tec->recebidas)
      if (m.Tipo == "sessao")
        sessao = m.Sessao;
  }

  void conectarTecnico() {
    tec = std::make_shared<CanalFalso>();
    ligTec = central->ola(tec, protocolo::codificar(ola(tecId, "tecnico", token)), "::1");
  }

  std::int64_t conexoes() { return banco->conta(idConta)->conexoes; }
  std::int64_t pagoAte() {
    for (auto &s : banco->sessoes())
      if (s.id == sessao)
        return s.pagoAte;
    return -1;
  }
  void em(std::int64_t t) {
    agora = t;
    central->vencer();
  }
};

TEST_F(CentralComRelogio, TecnicoQueCaiNaRenovacaoEVoltaNaCarenciaRenovaSemPerderASessao) {
  montar(true);
  ASSERT_EQ(conexoes(), 4);
  ASSERT_EQ(pagoAte(), t0 + 60 * S);
  agora = t0 + 55 * S;
  central->saiu(ligTec);
  // O período vence com o técnico fora há pouco: a sessão espera, sem gastar.
  em(t0 + 61 * S);
  em(t0 + 70 * S);
  EXPECT_TRUE(central->sessaoViva(sessao));
  EXPECT_EQ(cli->contar("parar"), 0);
  EXPECT_EQ(conexoes(), 4);
  // Ele volta: a sessão está na resposta e renova emendada no período anterior.
  conectarTecnico();
  ASSERT_EQ(tec->recebidas.at(0).Tipo, "ola");
  EXPECT_EQ(tec->recebidas.at(0).Sessoes, std::vector<std::string>{sessao});
  em(agora);
  EXPECT_TRUE(central->sessaoViva(sessao));
  EXPECT_EQ(conexoes(), 3);
  EXPECT_EQ(pagoAte(), t0 + 120 * S);
  EXPECT_EQ(cli->contar("parar"), 0);
}

TEST_F(CentralComRelogio, TecnicoForaAlemDaCarenciaEncerraNoFimDoPeriodoSemGastar) {
  montar(true);
  agora = t0 + 55 * S;
  central->saiu(ligTec);
  em(t0 + 55 * S + Graca);
  EXPECT_TRUE(central->sessaoViva(sessao));
  em(t0 + 55 * S + Graca + S);
  EXPECT_FALSE(central->sessaoViva(sessao));
  EXPECT_EQ(cli->contar("parar"), 1);
  EXPECT_EQ(conexoes(), 4);
}

TEST_F(CentralComRelogio, LoginRecusadoComAparelhoPagoRecusaPrimeiroENaoRenova) {
  montar(true);
  central->saiu(ligTec);
  ASSERT_TRUE(banco->revogarToken(sha256Hex(token)));
  conectarTecnico();
  EXPECT_EQ(ligTec, 0u);
  // Nada antes da recusa: a primeira mensagem que o agente lê é a resposta ao "ola".
  ASSERT_EQ(tec->recebidas.size(), 1u);
  EXPECT_EQ(tec->recebidas[0].Tipo, "erro");
  EXPECT_EQ(tec->recebidas[0].Codigo, "credencial_invalida");
  EXPECT_NE(tec->recebidas[0].Texto.find("até o fim do tempo pago"), std::string::npos);
  EXPECT_TRUE(tec->fechado);
  // O tempo pago segue; no fim dele a sessão acaba sem renovar, mesmo dentro da carência.
  em(t0 + 59 * S);
  EXPECT_TRUE(central->sessaoViva(sessao));
  em(t0 + 60 * S);
  EXPECT_FALSE(central->sessaoViva(sessao));
  EXPECT_EQ(cli->contar("parar"), 1);
  EXPECT_EQ(conexoes(), 4);
}

// Conta sem cobrança: a sessão não tem fim de período. Ela fica enquanto um dos dois PCs está
// online e acaba quando os dois ficam fora além da carência, também depois de um reinício do
// servidor (que conta a carência a partir da subida, não do último contato gravado).
TEST_F(CentralComRelogio, SemCobrancaAcabaQuandoOsDoisFicamForaAlemDaCarencia) {
  montar(false);
  ASSERT_EQ(pagoAte(), 0);
  agora = t0 + 10 * S;
  central->saiu(ligTec);
  em(t0 + 10 * S + 10 * Graca);
  EXPECT_TRUE(central->sessaoViva(sessao));
  const std::int64_t t1 = agora;
  central->saiu(ligCli);
  em(t1 + Graca);
  EXPECT_TRUE(central->sessaoViva(sessao));
  // Reinício bem depois da queda: a sessão guardada espera a carência contada da subida.
  central.reset();
  agora = t1 + 20 * Graca;
  subir();
  em(agora);
  EXPECT_TRUE(central->sessaoViva(sessao));
  em(t1 + 21 * Graca + S);
  EXPECT_FALSE(central->sessaoViva(sessao));
  EXPECT_TRUE(banco->sessoes().empty());
  EXPECT_EQ(conexoes(), 5);
}

} // namespace
} // namespace tavrel::servidor

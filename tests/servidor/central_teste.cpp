// A lógica do servidor com um relógio de mentira: a cobrança como tabela de casos (renovação,
// confirmação, extensão, falta de saldo, carência de quem caiu, contas sem cobrança), a recusa
// do login com aparelho pago e dois processos no mesmo banco, sem esperar segundos de verdade.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "central_apoio.hpp"
#include "servidor/cripto.hpp"

namespace tavrel::servidor {
namespace {

using protocolo::Mensagem;
using namespace std::chrono_literals;

constexpr std::int64_t Graca = Central::GracaNs;
constexpr std::int64_t G = Graca / S; // a carência em segundos, para as tabelas

// O banco de verdade, com as operações que gastam falhando quando se pede (um banco na rede
// cai; o SQLite só falha de verdade com o disco cheio ou estragado).
struct BancoComFalhas : Banco {
  Banco &b;
  bool falhar = false;
  explicit BancoComFalhas(Banco &banco) : b(banco) {}
  Resultado<std::int64_t> criarConta(const Conta &c) override { return b.criarConta(c); }
  std::optional<Conta> conta(std::int64_t id) override { return b.conta(id); }
  std::optional<Conta> contaPorEmail(const std::string &e) override { return b.contaPorEmail(e); }
  std::optional<Conta> contaPorCodigo(const std::string &c) override { return b.contaPorCodigo(c); }
  std::vector<Conta> contas() override { return b.contas(); }
  bool trocarSenha(const std::string &e, const std::string &h) override {
    return b.trocarSenha(e, h);
  }
  bool somarConexoes(const std::string &e, std::int64_t n) override {
    return b.somarConexoes(e, n);
  }
  bool definirPlano(const std::string &e, const std::string &p, std::int64_t a, std::int64_t s,
                    bool c) override {
    return b.definirPlano(e, p, a, s, c);
  }
  bool definirCodigo(std::int64_t c, const std::string &x) override {
    return b.definirCodigo(c, x);
  }
  void criarToken(const std::string &h, std::int64_t c, const std::string &n) override {
    b.criarToken(h, c, n);
  }
  std::optional<std::int64_t> tokenLogin(const std::string &h) override { return b.tokenLogin(h); }
  std::optional<std::int64_t> tokenCliente(const std::string &h, const std::string &n) override {
    return b.tokenCliente(h, n);
  }
  bool revogarToken(const std::string &h) override { return b.revogarToken(h); }
  void revogarTokensCliente(std::int64_t c, const std::string &n) override {
    b.revogarTokensCliente(c, n);
  }
  std::vector<NoGuardado> nos(std::optional<std::int64_t> c) override { return b.nos(c); }
  void gravarNo(const NoGuardado &n) override { b.gravarNo(n); }
  void apagarNo(std::int64_t c, const std::string &id) override { b.apagarNo(c, id); }
  std::vector<PeriodoGuardado> periodos(std::int64_t c) override { return b.periodos(c); }
  std::vector<SessaoGuardada> sessoes() override { return b.sessoes(); }
  std::vector<SessaoGuardada> sessoesDaConta(std::int64_t c) override {
    return b.sessoesDaConta(c);
  }
  std::optional<SessaoGuardada> sessao(const std::string &id) override { return b.sessao(id); }
  Abertura abrirSessao(SessaoGuardada &s, std::int64_t agora, std::int64_t p) override {
    return falhar ? Abertura::Falha : b.abrirSessao(s, agora, p);
  }
  Renovacao renovarSessao(const SessaoGuardada &s, std::int64_t visto) override {
    return falhar ? Renovacao::Falha : b.renovarSessao(s, visto);
  }
  void definirNaoRenova(const std::string &id, bool n) override { b.definirNaoRenova(id, n); }
  void deixarDeCobrar(const std::string &id) override { b.deixarDeCobrar(id); }
  void apagarSessao(const std::string &id) override { b.apagarSessao(id); }
  std::optional<std::string> reivindicarLar(std::int64_t c, const std::string &i,
                                            std::int64_t agora, std::int64_t ate) override {
    return b.reivindicarLar(c, i, agora, ate);
  }
  std::optional<Lares> renovarLares(const std::string &i, std::int64_t agora,
                                    std::int64_t ate) override {
    return b.renovarLares(i, agora, ate);
  }
  void liberarLares(const std::string &i) override { b.liberarLares(i); }
};

// Uma conta com técnico e cliente online e uma sessão de aparelho aberta no instante t0.
class CentralComRelogio : public ComRelogioFalso {
protected:
  std::unique_ptr<Banco> banco;
  std::unique_ptr<BancoComFalhas> falhas; // o que a Central usa
  Bloqueio bloqueio{10, 900s};
  std::unique_ptr<Central> central;
  std::int64_t renovacoes = 100;
  std::int64_t idConta = 0;
  std::shared_ptr<CanalFalso> tec, cli;
  std::uint64_t ligTec = 0, ligCli = 0;
  std::string sessao;

  void SetUp() override {
    pasta = fs::temp_directory_path() / ("tavrel-central-" + aleatorioHex(6));
    fs::create_directories(pasta);
    banco = abrirBanco();
    ASSERT_TRUE(banco);
    falhas = std::make_unique<BancoComFalhas>(*banco);
  }
  std::unique_ptr<Banco> abrirBanco() {
    auto b = Banco::abrir((pasta / "banco.db").string());
    EXPECT_TRUE(b.ok()) << b.erro().texto();
    return b.ok() ? std::move(*b) : nullptr;
  }
  void TearDown() override {
    central.reset();
    falhas.reset();
    banco.reset();
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }

  void subir() {
    central = std::make_unique<Central>(*falhas, bloqueio, renovacoes, [this] { return agora; });
    central->assumirGuardadas(); // como um servidor sozinho ao subir
  }

  void montar(bool cobra, std::int64_t saldo = 5) {
    Conta c;
    c.email = Email;
    c.senha = "-";
    c.codigo = "ABCD2345";
    c.cobra = cobra;
    c.conexoes = saldo;
    c.segundos = 60;
    auto id = banco->criarConta(c);
    ASSERT_TRUE(id.ok());
    idConta = *id;
    banco->criarToken(sha256Hex(token), idConta, "");
    subir();
    conectarTecnico();
    ASSERT_NE(ligTec, 0u);
    cli = std::make_shared<CanalFalso>();
    ligCli = entrar(*central, *banco, bloqueio, cli, ola(cliId, "cliente", "ABCD-2345"));
    ASSERT_NE(ligCli, 0u);
    protocolo::Dispositivo d;
    d.ID = aparelho;
    d.Nome = "Serial";
    central->mensagem(ligCli,
                      protocolo::codificar(Mensagem{.Tipo = "dispositivos", .Dispositivos = {d}}));
    pedir("conectar");
    ASSERT_EQ(tec->contar("sessao"), 1);
  }

  // Uma mensagem do técnico sobre o aparelho; um "sessao" na resposta é a sessão nova.
  void pedir(const std::string &tipo) {
    const auto antes = tec->recebidas.size();
    central->mensagem(
        ligTec, protocolo::codificar(Mensagem{.Tipo = tipo, .No = cliId, .Dispositivo = aparelho}));
    for (auto i = antes; i < tec->recebidas.size(); ++i)
      if (tec->recebidas[i].Tipo == "sessao")
        sessao = tec->recebidas[i].Sessao;
  }

  void conectarTecnico() {
    tec = std::make_shared<CanalFalso>();
    ligTec = entrar(*central, *banco, bloqueio, tec, ola(tecId, "tecnico", token));
  }

  std::int64_t conexoes() { return banco->conta(idConta)->conexoes; }
  std::int64_t pagoAte() {
    auto s = banco->sessao(sessao);
    return s ? s->pagoAte : -1;
  }
  void em(std::int64_t t) {
    agora = t;
    central->vencer();
  }
};

// A cobrança como tabela: cada caso abre uma sessão no instante t0 (período de 60 s, uma das
// conexões do saldo gasta) e segue passos em segundos depois de t0. Depois de cada passo, além
// do que a linha espera, valem sempre: a sessão viva na lógica é a guardada no banco; o técnico
// online vê o saldo guardado e, no "estado", o fim do período e o pedido de confirmação
// guardados; quem estava online quando a sessão acabou recebeu "parar".
enum class Acao {
  Vencer,
  TecnicoSai,
  TecnicoVolta,
  ClienteSai,
  Estender,
  Desconectar,
  Conectar,
  Comprar,       // a administração soma 5 conexões e o servidor sincroniza
  DeixaDeCobrar, // a administração passa a conta para "livre"
  Reiniciar,     // o servidor sobe de novo sobre o mesmo banco; ninguém está ligado
};

struct Passo {
  std::int64_t em; // segundos depois de t0
  Acao acao;
  std::optional<bool> viva;
  std::optional<std::int64_t> conexoes;
  std::optional<std::int64_t> pagoAte; // segundos depois de t0; 0: sem fim de período
  std::optional<bool> pede;
  std::optional<std::string> aviso; // trecho do aviso novo ao técnico; "": nenhum
};

struct Caso {
  const char *nome;
  bool cobra = true;
  std::int64_t saldo = 5; // antes da abertura
  std::int64_t renovacoes = 100;
  std::vector<Passo> passos;
};

void PrintTo(const Caso &c, std::ostream *os) { *os << c.nome; }

using enum Acao;

const Caso Casos[] = {
    {.nome = "RenovaComSaldoNoFimDeCadaPeriodo",
     .passos = {{.em = 59, .acao = Vencer, .viva = true, .conexoes = 4, .pagoAte = 60},
                {.em = 60, .acao = Vencer, .conexoes = 3, .pagoAte = 120, .aviso = ""},
                {.em = 120, .acao = Vencer, .conexoes = 2, .pagoAte = 180, .pede = false}}},
    {.nome = "PedeConfirmacaoDepoisDasRenovacoesESemElaEncerra",
     .renovacoes = 2,
     .passos = {{.em = 60, .acao = Vencer, .conexoes = 3, .pede = false},
                {.em = 120, .acao = Vencer, .conexoes = 2, .pagoAte = 180, .pede = true},
                {.em = 180,
                 .acao = Vencer,
                 .viva = false,
                 .conexoes = 2,
                 .aviso = "acabou sem confirmação"}}},
    {.nome = "EstenderGastaEmendaOPeriodoEZeraAContagem",
     .renovacoes = 2,
     .passos = {{.em = 10, .acao = Estender, .conexoes = 3, .pagoAte = 120},
                {.em = 120, .acao = Vencer, .conexoes = 2, .pagoAte = 180, .pede = false},
                {.em = 180, .acao = Vencer, .conexoes = 1, .pagoAte = 240, .pede = true},
                {.em = 200, .acao = Estender, .conexoes = 0, .pagoAte = 300, .pede = false},
                {.em = 300, .acao = Vencer, .viva = false, .aviso = "não há conexões no saldo"}}},
    {.nome = "SemSaldoEncerraNoFimDoPeriodoEEstenderSoAvisa",
     .saldo = 1,
     .passos = {{.em = 10,
                 .acao = Estender,
                 .conexoes = 0,
                 .pagoAte = 60,
                 .aviso = "Sem conexões no saldo para continuar"},
                {.em = 60,
                 .acao = Vencer,
                 .viva = false,
                 .conexoes = 0,
                 .aviso = "não há conexões no saldo"}}},
    {.nome = "CompraAntesDoFimRenova",
     .saldo = 1,
     .passos = {{.em = 30, .acao = Comprar, .conexoes = 5},
                {.em = 60, .acao = Vencer, .viva = true, .conexoes = 4, .pagoAte = 120}}},
    {.nome = "AparelhoParadoVoltaSemGastarDentroDoPeriodoEGastaDepois",
     .passos = {{.em = 10, .acao = Desconectar, .viva = false, .conexoes = 4},
                {.em = 30, .acao = Conectar, .viva = true, .conexoes = 4, .pagoAte = 60},
                {.em = 40, .acao = Desconectar, .viva = false},
                {.em = 61, .acao = Conectar, .viva = true, .conexoes = 3, .pagoAte = 121}}},
    {.nome = "AparelhoParadoAlemDoPeriodoSemSaldoNaoVolta",
     .saldo = 1,
     .passos = {{.em = 10, .acao = Desconectar, .viva = false},
                {.em = 61,
                 .acao = Conectar,
                 .viva = false,
                 .conexoes = 0,
                 .aviso = "Sem conexões no saldo. Compre"}}},
    {.nome = "ServidorParadoAlemDoPeriodoRenovaAPartirDaVolta",
     .passos = {{.em = 200, .acao = Reiniciar, .viva = true},
                {.em = 200, .acao = TecnicoVolta},
                {.em = 200, .acao = Vencer, .viva = true, .conexoes = 3, .pagoAte = 260}}},
    {.nome = "TecnicoForaNaRenovacaoVoltaNaCarenciaERenovaEmendado",
     .passos = {{.em = 55, .acao = TecnicoSai},
                {.em = 61, .acao = Vencer, .viva = true, .conexoes = 4, .pagoAte = 60},
                {.em = 70, .acao = Vencer, .viva = true, .conexoes = 4},
                {.em = 70, .acao = TecnicoVolta},
                {.em = 70, .acao = Vencer, .viva = true, .conexoes = 3, .pagoAte = 120}}},
    {.nome = "TecnicoForaAlemDaCarenciaEncerraSemGastar",
     .passos = {{.em = 55, .acao = TecnicoSai},
                {.em = 55 + G, .acao = Vencer, .viva = true, .conexoes = 4},
                {.em = 56 + G, .acao = Vencer, .viva = false, .conexoes = 4}}},
    {.nome = "TecnicoForaSemSaldoEncerraJaNoFimDoPeriodo",
     .saldo = 1,
     .passos = {{.em = 55, .acao = TecnicoSai},
                {.em = 59, .acao = Vencer, .viva = true},
                {.em = 60, .acao = Vencer, .viva = false, .conexoes = 0}}},
    // A carência de quem estava fora antes de o servidor subir conta da subida.
    {.nome = "SemCobrancaAcabaQuandoOsDoisFicamForaAlemDaCarencia",
     .cobra = false,
     .passos = {{.em = 10, .acao = TecnicoSai, .pagoAte = 0},
                {.em = 10 + 10 * G, .acao = Vencer, .viva = true},
                {.em = 10 + 10 * G, .acao = ClienteSai},
                {.em = 10 + 11 * G, .acao = Vencer, .viva = true},
                {.em = 10 + 30 * G, .acao = Reiniciar},
                {.em = 10 + 30 * G, .acao = Vencer, .viva = true},
                {.em = 10 + 31 * G, .acao = Vencer, .viva = true},
                {.em = 11 + 31 * G, .acao = Vencer, .viva = false, .conexoes = 5}}},
    {.nome = "ContaQueDeixaDeCobrarSegueSemFimDePeriodo",
     .passos = {{.em = 30, .acao = DeixaDeCobrar},
                {.em = 60, .acao = Vencer, .viva = true, .conexoes = 4, .pagoAte = 0},
                {.em = 600, .acao = Vencer, .viva = true, .conexoes = 4}}},
};

class Cobranca : public CentralComRelogio, public ::testing::WithParamInterface<Caso> {
protected:
  bool tecOnline = true, cliOnline = true;

  void executar(const Passo &p) {
    agora = t0 + p.em * S;
    const bool vivaAntes = central->sessaoViva(sessao);
    const std::string sessaoAntes = sessao;
    auto canalTec = tec;
    const auto lidas = tec->recebidas.size();
    switch (p.acao) {
    case Vencer:
      central->vencer();
      break;
    case TecnicoSai:
      central->saiu(ligTec);
      tecOnline = false;
      break;
    case TecnicoVolta:
      conectarTecnico();
      ASSERT_NE(ligTec, 0u);
      tecOnline = true;
      // A resposta ao "ola" lista a sessão exatamente quando ela segue.
      EXPECT_EQ(tec->recebidas.at(0).Sessoes, central->sessaoViva(sessao)
                                                  ? std::vector<std::string>{sessao}
                                                  : std::vector<std::string>{});
      break;
    case ClienteSai:
      central->saiu(ligCli);
      cliOnline = false;
      break;
    case Estender:
      pedir("estender");
      break;
    case Desconectar:
      pedir("desconectar");
      break;
    case Conectar:
      pedir("conectar");
      break;
    case Comprar:
      ASSERT_TRUE(banco->somarConexoes(Email, 5));
      central->sincronizar();
      break;
    case DeixaDeCobrar:
      ASSERT_TRUE(banco->definirPlano(Email, "", 0, 60, false));
      break;
    case Reiniciar:
      central.reset();
      subir();
      tecOnline = cliOnline = false;
      break;
    }
    std::vector<Mensagem> novas(tec->recebidas.begin() + (tec == canalTec ? lidas : 0),
                                tec->recebidas.end());

    const bool viva = central->sessaoViva(sessao);
    EXPECT_EQ(banco->sessao(sessao).has_value(), viva);
    if (p.viva) {
      EXPECT_EQ(viva, *p.viva);
    }
    if (p.conexoes) {
      EXPECT_EQ(conexoes(), *p.conexoes);
    }
    if (p.pagoAte) {
      EXPECT_EQ(pagoAte(), *p.pagoAte == 0 ? 0 : t0 + *p.pagoAte * S);
    }
    if (p.pede) {
      EXPECT_EQ(banco->sessao(sessao).value_or(SessaoGuardada{}).pedeConfirmacao, *p.pede);
    }
    if (p.aviso) {
      std::vector<std::string> avisos;
      for (auto &m : novas)
        if (m.Tipo == "aviso")
          avisos.push_back(m.Texto);
      if (p.aviso->empty()) {
        EXPECT_TRUE(avisos.empty()) << avisos.front();
      } else {
        ASSERT_EQ(avisos.size(), 1u);
        EXPECT_NE(avisos[0].find(*p.aviso), std::string::npos) << avisos[0];
      }
    }
    if (vivaAntes && !central->sessaoViva(sessaoAntes)) {
      auto parou = [&](const std::vector<Mensagem> &ms) {
        return std::any_of(ms.begin(), ms.end(),
                           [&](auto &m) { return m.Tipo == "parar" && m.Sessao == sessaoAntes; });
      };
      if (tecOnline) {
        EXPECT_TRUE(parou(novas));
      }
      if (cliOnline) {
        EXPECT_TRUE(parou(cli->recebidas));
      }
    }
    if (tecOnline)
      conferirOQueOTecnicoVe(viva);
  }

  void conferirOQueOTecnicoVe(bool viva) {
    std::optional<protocolo::Saldo> saldo;
    const Mensagem *estado = nullptr;
    for (auto &m : tec->recebidas) {
      if (m.Tipo == "ola" || m.Tipo == "saldo")
        saldo = m.Saldo;
      if (m.Tipo == "estado")
        estado = &m;
    }
    ASSERT_TRUE(saldo);
    EXPECT_EQ(saldo->Conexoes, conexoes());
    if (!viva)
      return;
    ASSERT_TRUE(estado);
    const auto guardada = banco->sessao(sessao).value();
    const protocolo::Dispositivo *d = nullptr;
    for (auto &n : estado->Nos)
      if (n.ID == cliId && n.Dispositivos)
        for (auto &x : *n.Dispositivos)
          if (x.ID == aparelho)
            d = &x;
    ASSERT_TRUE(d);
    EXPECT_EQ(d->EmUsoPor, tecId);
    EXPECT_EQ(d->PedeConfirmacao, guardada.pedeConfirmacao);
    if (guardada.pagoAte == 0)
      EXPECT_FALSE(d->PagoAte);
    else
      EXPECT_EQ(d->PagoAte, protocolo::Tempo(protocolo::Tempo::Nanos(
                                std::chrono::nanoseconds(guardada.pagoAte))));
  }
};

TEST_P(Cobranca, Caso) {
  const Caso &c = GetParam();
  renovacoes = c.renovacoes;
  montar(c.cobra, c.saldo);
  ASSERT_FALSE(sessao.empty());
  for (const auto &p : c.passos) {
    SCOPED_TRACE("passo em t0+" + std::to_string(p.em) + "s");
    executar(p);
    if (HasFatalFailure())
      return;
  }
}

INSTANTIATE_TEST_SUITE_P(Tabela, Cobranca, ::testing::ValuesIn(Casos),
                         [](const auto &info) { return std::string(info.param.nome); });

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

// O banco fora do ar não vira falta de saldo: a renovação espera a volta dele sem derrubar o
// aparelho, e conectar avisa a falha sem abrir nada.
TEST_F(CentralComRelogio, FalhaDoBancoAdiaARenovacaoENaoAbreSessao) {
  montar(true);
  falhas->falhar = true;
  em(t0 + 60 * S);
  em(t0 + 61 * S);
  EXPECT_TRUE(central->sessaoViva(sessao));
  EXPECT_EQ(tec->contar("aviso"), 0);
  EXPECT_EQ(cli->contar("parar"), 0);
  pedir("estender");
  ASSERT_EQ(tec->contar("aviso"), 1);
  EXPECT_NE(tec->recebidas.back().Texto.find("Falha no servidor"), std::string::npos);
  falhas->falhar = false;
  em(t0 + 62 * S);
  EXPECT_EQ(conexoes(), 3);
  EXPECT_EQ(pagoAte(), t0 + 120 * S);
  // Conectar outro aparelho com o banco fora: aviso e nenhuma sessão nova.
  protocolo::Dispositivo a, b;
  a.ID = aparelho;
  b.ID = "outro";
  central->mensagem(ligCli,
                    protocolo::codificar(Mensagem{.Tipo = "dispositivos", .Dispositivos = {a, b}}));
  falhas->falhar = true;
  central->mensagem(ligTec, protocolo::codificar(
                                Mensagem{.Tipo = "conectar", .No = cliId, .Dispositivo = "outro"}));
  EXPECT_EQ(tec->contar("sessao"), 1);
  EXPECT_EQ(banco->sessoes().size(), 1u);
  EXPECT_NE(tec->recebidas.back().Texto.find("Falha no servidor"), std::string::npos);
}

// Dois processos do servidor no mesmo banco, com o técnico ligado aos dois: no fim do período
// só um renova; o outro vê que a sessão mudou e fica com a guardada, sem gastar de novo.
TEST_F(CentralComRelogio, DoisProcessosNoMesmoBancoRenovamUmaVezSo) {
  montar(true);
  auto outroBanco = abrirBanco();
  ASSERT_TRUE(outroBanco);
  Central outro(*outroBanco, bloqueio, renovacoes, [this] { return agora; });
  auto tec2 = std::make_shared<CanalFalso>();
  ASSERT_NE(entrar(outro, *outroBanco, bloqueio, tec2, ola(tecId, "tecnico", token)), 0u);
  ASSERT_EQ(conexoes(), 4);
  em(t0 + 60 * S);
  ASSERT_EQ(conexoes(), 3);
  outro.vencer();
  EXPECT_TRUE(outro.sessaoViva(sessao));
  EXPECT_EQ(conexoes(), 3);
  EXPECT_EQ(pagoAte(), t0 + 120 * S);
  // O técnico do outro processo vê o saldo e o período como ficaram.
  ASSERT_GE(tec2->contar("saldo"), 1);
  const Mensagem *ultimoSaldo = nullptr;
  for (auto &m : tec2->recebidas)
    if (m.Tipo == "saldo")
      ultimoSaldo = &m;
  EXPECT_EQ(ultimoSaldo->Saldo->Conexoes, 3);
  // Na volta seguinte nenhum dos dois gasta antes do fim do período novo.
  agora = t0 + 119 * S;
  central->vencer();
  outro.vencer();
  EXPECT_EQ(conexoes(), 3);
}

} // namespace
} // namespace tavrel::servidor

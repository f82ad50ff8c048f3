// O armazenamento do servidor pela interface `Banco`: a mesma bateria roda em cada banco
// (SQLite e PostgreSQL). Dois acessos ao mesmo banco fazem o papel de dois processos do servidor.
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "postgres_apoio.hpp"
#include "servidor/banco.hpp"
#include "servidor/cripto.hpp"

namespace tavrel::servidor {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t S = 1'000'000'000; // um segundo em ns

struct Backend {
  std::string nome;
  bool postgres = false;
};

void PrintTo(const Backend &b, std::ostream *os) { *os << b.nome; }

class BancoTeste : public ::testing::TestWithParam<Backend> {
protected:
  fs::path pasta;
  std::optional<teste::BancoPostgresTeste> pg;
  std::string endereco; // o --banco do teste: arquivo novo ou banco PostgreSQL novo
  std::unique_ptr<Banco> banco;

  void SetUp() override {
    if (GetParam().postgres) {
      if (teste::postgresDeTeste().empty())
        GTEST_SKIP() << teste::SemPostgres;
      endereco = pg.emplace().endereco();
      ASSERT_FALSE(endereco.empty());
    } else {
      pasta = fs::temp_directory_path() / ("tavrel-banco-" + aleatorioHex(6));
      fs::create_directories(pasta);
      endereco = (pasta / "banco.db").string();
    }
    banco = abrirOutro();
    ASSERT_TRUE(banco);
  }
  void TearDown() override {
    banco.reset();
    pg.reset();
    std::error_code ec;
    if (!pasta.empty())
      fs::remove_all(pasta, ec);
  }
  // Outro acesso ao mesmo banco (outro processo do servidor).
  std::unique_ptr<Banco> abrirOutro() {
    auto b = Banco::abrir(endereco);
    EXPECT_TRUE(b.ok()) << b.erro().texto();
    return b.ok() ? std::move(*b) : nullptr;
  }

  std::int64_t novaConta(const std::string &email, std::int64_t conexoes, bool cobra = true) {
    Conta c;
    c.email = email;
    c.senha = "hash-" + email;
    c.codigo = normalizarCodigo(novoCodigo());
    c.cobra = cobra;
    c.conexoes = conexoes;
    c.aparelhos = 2;
    c.plano = "Teste";
    c.segundos = 60;
    auto id = banco->criarConta(c);
    EXPECT_TRUE(id.ok()) << id.erro().texto();
    return id.ok() ? *id : 0;
  }
  std::int64_t conexoes(std::int64_t conta) { return banco->conta(conta)->conexoes; }
  std::optional<std::int64_t> periodo(std::int64_t conta, const std::string &no,
                                      const std::string &disp) {
    for (auto &p : banco->periodos(conta))
      if (p.no == no && p.dispositivo == disp)
        return p.pagoAte;
    return std::nullopt;
  }
  static SessaoGuardada sessaoNova(std::int64_t conta, const std::string &disp = "usb1") {
    SessaoGuardada s;
    s.id = aleatorioHex(16);
    s.conta = conta;
    s.tecnico = "tec";
    s.tecnicoNome = "Bancada";
    s.no = "cli";
    s.dispositivo = disp;
    return s;
  }
};

TEST_P(BancoTeste, ContasUnicasLidasPorQualquerChaveEAlteradasSoQuandoExistem) {
  Conta c;
  c.email = "a@exemplo.com";
  c.senha = "hash";
  c.codigo = "ABCD2345";
  c.cobra = false;
  c.conexoes = 7;
  c.aparelhos = 3;
  c.plano = "Ouro";
  c.segundos = 1800;
  auto id = banco->criarConta(c);
  ASSERT_TRUE(id.ok());
  for (auto lida :
       {banco->conta(*id), banco->contaPorEmail(c.email), banco->contaPorCodigo(c.codigo)}) {
    ASSERT_TRUE(lida);
    EXPECT_EQ(lida->id, *id);
    EXPECT_EQ(std::tie(lida->email, lida->senha, lida->codigo, lida->cobra, lida->conexoes,
                       lida->aparelhos, lida->plano, lida->segundos),
              std::tie(c.email, c.senha, c.codigo, c.cobra, c.conexoes, c.aparelhos, c.plano,
                       c.segundos));
  }
  // E-mail e código são únicos.
  Conta mesmoEmail = c, mesmoCodigo = c;
  mesmoEmail.codigo = "WXYZ6789";
  mesmoCodigo.email = "b@exemplo.com";
  EXPECT_FALSE(banco->criarConta(mesmoEmail).ok());
  EXPECT_FALSE(banco->criarConta(mesmoCodigo).ok());
  const auto outra = novaConta("c@exemplo.com", 1);
  EXPECT_FALSE(banco->definirCodigo(outra, c.codigo));
  ASSERT_EQ(banco->contas().size(), 2u);
  EXPECT_EQ(banco->contas()[0].id, *id);
  EXPECT_EQ(banco->contas()[1].id, outra);

  EXPECT_TRUE(banco->somarConexoes(c.email, -3));
  EXPECT_EQ(conexoes(*id), 4);
  EXPECT_TRUE(banco->somarConexoes(c.email, -10)); // nunca abaixo de zero
  EXPECT_EQ(conexoes(*id), 0);
  EXPECT_TRUE(banco->trocarSenha(c.email, "outro-hash"));
  EXPECT_TRUE(banco->definirPlano(c.email, "Prata", 1, 60, true));
  EXPECT_TRUE(banco->definirCodigo(*id, "QRST2345"));
  auto mudada = banco->contaPorCodigo("QRST2345");
  ASSERT_TRUE(mudada);
  EXPECT_EQ(
      std::tie(mudada->senha, mudada->plano, mudada->aparelhos, mudada->segundos, mudada->cobra),
      std::make_tuple("outro-hash", "Prata", 1, 60, true));
  EXPECT_FALSE(banco->contaPorCodigo(c.codigo));
  // Conta que não existe: nada muda e o chamador fica sabendo.
  EXPECT_FALSE(banco->conta(9999));
  EXPECT_FALSE(banco->somarConexoes("ninguem@exemplo.com", 5));
  EXPECT_FALSE(banco->trocarSenha("ninguem@exemplo.com", "x"));
  EXPECT_FALSE(banco->definirPlano("ninguem@exemplo.com", "x", 1, 1, true));
  EXPECT_FALSE(banco->definirCodigo(9999, "MNPQ2345"));
}

TEST_P(BancoTeste, TokensDeLoginEDeClienteNaoSeConfundem) {
  const auto conta = novaConta("a@exemplo.com", 1);
  banco->criarToken("login", conta, "");
  banco->criarToken("acesso-cli", conta, "cli");
  banco->criarToken("acesso-outro", conta, "outro");
  EXPECT_EQ(banco->tokenLogin("login"), conta);
  EXPECT_FALSE(banco->tokenLogin("acesso-cli"));
  // Um byte zero não corta o valor: "login\0x" não é o token "login".
  EXPECT_FALSE(banco->tokenLogin(std::string("login\0x", 7)));
  EXPECT_FALSE(banco->contaPorEmail(std::string("a@exemplo.com\0x", 15)));
  EXPECT_EQ(banco->tokenCliente("acesso-cli", "cli"), conta);
  EXPECT_FALSE(banco->tokenCliente("acesso-cli", "outro")); // o acesso é só daquele PC
  EXPECT_FALSE(banco->tokenCliente("login", ""));
  banco->revogarTokensCliente(conta, "cli");
  EXPECT_FALSE(banco->tokenCliente("acesso-cli", "cli"));
  EXPECT_EQ(banco->tokenCliente("acesso-outro", "outro"), conta);
  EXPECT_TRUE(banco->revogarToken("login"));
  EXPECT_FALSE(banco->revogarToken("login"));
  EXPECT_FALSE(banco->tokenLogin("login"));
}

TEST_P(BancoTeste, NosGuardamListaNulaOuNaoNaOrdemDaPrimeiraGravacaoEApagarLevaOsPeriodos) {
  const auto a = novaConta("a@exemplo.com", 5), b = novaConta("b@exemplo.com", 5);
  banco->gravarNo({b, "nb", "Outro", "cliente", "app", 1, std::nullopt});
  banco->gravarNo({a, "n2", "Caixa", "cliente", "app", 5, std::string("[]")});
  banco->gravarNo({a, "n1", "Bancada", "tecnico", "app", 7, std::nullopt});
  // Regravar atualiza sem mudar a ordem.
  banco->gravarNo({a, "n2", "Caixa 2", "cliente", "servico", 9, std::string(R"([{"id":"x"}])")});
  auto nos = banco->nos(a);
  ASSERT_EQ(nos.size(), 2u);
  EXPECT_EQ(nos[0].id, "n2");
  EXPECT_EQ(std::tie(nos[0].nome, nos[0].modo, nos[0].ultimoContato),
            std::make_tuple("Caixa 2", "servico", 9));
  EXPECT_EQ(nos[0].dispositivos, std::optional<std::string>(R"([{"id":"x"}])"));
  EXPECT_EQ(nos[1].id, "n1");
  EXPECT_FALSE(nos[1].dispositivos); // nunca informada não é lista vazia
  auto todos = banco->nos(std::nullopt);
  ASSERT_EQ(todos.size(), 3u);
  EXPECT_EQ(todos[0].conta, a);
  EXPECT_EQ(todos[2].conta, b);

  auto s1 = sessaoNova(a, "d1");
  s1.no = "n2";
  ASSERT_EQ(banco->abrirSessao(s1, 100 * S, 60 * S), Abertura::Gastou);
  auto s2 = sessaoNova(a, "d1");
  s2.no = "n1";
  ASSERT_EQ(banco->abrirSessao(s2, 100 * S, 60 * S), Abertura::Gastou);
  banco->apagarNo(a, "n2");
  ASSERT_EQ(banco->nos(a).size(), 1u);
  EXPECT_FALSE(periodo(a, "n2", "d1"));
  EXPECT_TRUE(periodo(a, "n1", "d1")); // o período de outro PC fica
}

// Cada linha: o que já havia (saldo, período do aparelho, sessão no aparelho) e o resultado.
TEST_P(BancoTeste, AbrirSessaoGastaSoForaDoPeriodoENaoGravaNadaQuandoRecusa) {
  constexpr std::int64_t Agora = 1000 * S, Periodo = 60 * S;
  struct Caso {
    const char *nome;
    std::int64_t saldo;
    std::optional<std::int64_t> periodoAntes; // período pago do aparelho antes
    bool emUso;
    std::int64_t periodoNs; // 0: conta sem cobrança
    Abertura esperado;
    std::int64_t pagoAte, saldoDepois;
  };
  const Caso casos[] = {
      {"com saldo", 2, std::nullopt, false, Periodo, Abertura::Gastou, Agora + Periodo, 1},
      {"dentro do periodo", 0, Agora + S, false, Periodo, Abertura::Aberta, Agora + S, 0},
      {"periodo acabando agora", 2, Agora, false, Periodo, Abertura::Gastou, Agora + Periodo, 1},
      {"sem saldo", 0, Agora - S, false, Periodo, Abertura::SemSaldo, 0, 0},
      {"sem cobranca", 0, std::nullopt, false, 0, Abertura::Aberta, 0, 0},
      {"aparelho em uso", 2, std::nullopt, true, Periodo, Abertura::EmUso, 0, 2},
  };
  int n = 0;
  for (const auto &c : casos) {
    SCOPED_TRACE(c.nome);
    const auto conta = novaConta("c" + std::to_string(n++) + "@exemplo.com", c.saldo);
    if (c.periodoAntes) {
      // Um período gravado como o banco grava: por uma sessão que já acabou.
      ASSERT_TRUE(banco->somarConexoes(banco->conta(conta)->email, 1));
      auto antes = sessaoNova(conta);
      ASSERT_EQ(banco->abrirSessao(antes, *c.periodoAntes - Periodo, Periodo), Abertura::Gastou);
      banco->apagarSessao(antes.id);
    }
    std::optional<SessaoGuardada> outra;
    if (c.emUso) {
      outra = sessaoNova(conta);
      ASSERT_EQ(banco->abrirSessao(*outra, Agora, 0), Abertura::Aberta);
    }
    const auto periodoAntes = periodo(conta, "cli", "usb1");
    auto s = sessaoNova(conta);
    EXPECT_EQ(banco->abrirSessao(s, Agora, c.periodoNs), c.esperado);
    EXPECT_EQ(conexoes(conta), c.saldoDepois);
    const bool aberta = c.esperado == Abertura::Aberta || c.esperado == Abertura::Gastou;
    auto guardada = banco->sessao(s.id);
    ASSERT_EQ(guardada.has_value(), aberta);
    if (aberta) {
      EXPECT_EQ(s.pagoAte, c.pagoAte);
      EXPECT_EQ(guardada->pagoAte, c.pagoAte);
      EXPECT_EQ(std::tie(guardada->conta, guardada->tecnico, guardada->tecnicoNome, guardada->no,
                         guardada->dispositivo),
                std::tie(s.conta, s.tecnico, s.tecnicoNome, s.no, s.dispositivo));
    }
    EXPECT_EQ(periodo(conta, "cli", "usb1"),
              c.esperado == Abertura::Gastou ? std::optional(c.pagoAte) : periodoAntes);
    if (outra)
      banco->apagarSessao(outra->id);
  }
}

TEST_P(BancoTeste, RenovarGastaEGravaJuntosSoSobreASessaoQueOChamadorViu) {
  const auto conta = novaConta("a@exemplo.com", 2);
  auto s = sessaoNova(conta);
  ASSERT_EQ(banco->abrirSessao(s, 100 * S, 60 * S), Abertura::Gastou);
  auto nova = s;
  nova.pagoAte = s.pagoAte + 60 * S;
  nova.renovacoes = 3;
  nova.pedeConfirmacao = true;
  ASSERT_EQ(banco->renovarSessao(nova, s.pagoAte), Renovacao::Feita);
  EXPECT_EQ(conexoes(conta), 0);
  auto g = banco->sessao(s.id);
  ASSERT_TRUE(g);
  EXPECT_EQ(std::tie(g->pagoAte, g->renovacoes, g->pedeConfirmacao, g->naoRenova),
            std::tie(nova.pagoAte, nova.renovacoes, nova.pedeConfirmacao, nova.naoRenova));
  EXPECT_EQ(periodo(conta, "cli", "usb1"), nova.pagoAte);

  // Quem viu a sessão antes da renovação não gasta de novo.
  auto velha = nova;
  velha.pagoAte += 60 * S;
  ASSERT_TRUE(banco->somarConexoes("a@exemplo.com", 1));
  EXPECT_EQ(banco->renovarSessao(velha, s.pagoAte), Renovacao::Mudou);
  EXPECT_EQ(conexoes(conta), 1);
  EXPECT_EQ(banco->sessao(s.id)->pagoAte, nova.pagoAte);

  // Sem saldo nada muda; sessão apagada é mudança.
  ASSERT_TRUE(banco->somarConexoes("a@exemplo.com", -1));
  EXPECT_EQ(banco->renovarSessao(velha, nova.pagoAte), Renovacao::SemSaldo);
  EXPECT_EQ(banco->sessao(s.id)->pagoAte, nova.pagoAte);
  EXPECT_EQ(periodo(conta, "cli", "usb1"), nova.pagoAte);
  banco->apagarSessao(s.id);
  ASSERT_TRUE(banco->somarConexoes("a@exemplo.com", 1));
  EXPECT_EQ(banco->renovarSessao(velha, nova.pagoAte), Renovacao::Mudou);
  EXPECT_EQ(conexoes(conta), 1);
}

TEST_P(BancoTeste, MarcasDaSessaoNaoMexemNoPeriodoPago) {
  const auto conta = novaConta("a@exemplo.com", 1);
  auto s = sessaoNova(conta), outra = sessaoNova(conta, "usb2");
  ASSERT_EQ(banco->abrirSessao(s, 100 * S, 60 * S), Abertura::Gastou);
  ASSERT_EQ(banco->abrirSessao(outra, 100 * S, 0), Abertura::Aberta);
  banco->definirNaoRenova(s.id, true);
  EXPECT_TRUE(banco->sessao(s.id)->naoRenova);
  EXPECT_EQ(banco->sessao(s.id)->pagoAte, 160 * S);
  banco->definirNaoRenova(s.id, false);
  EXPECT_FALSE(banco->sessao(s.id)->naoRenova);
  banco->deixarDeCobrar(s.id);
  EXPECT_EQ(banco->sessao(s.id)->pagoAte, 0);
  auto todas = banco->sessoes();
  ASSERT_EQ(todas.size(), 2u);
  EXPECT_EQ(todas[0].id, s.id);
  EXPECT_EQ(todas[1].id, outra.id);
  banco->apagarSessao(s.id);
  EXPECT_FALSE(banco->sessao(s.id));
  EXPECT_EQ(banco->sessoes().size(), 1u);
}

// Dois processos do servidor no mesmo banco, várias threads em cada: a mesma renovação e a
// mesma abertura disputadas gastam uma conexão só.
TEST_P(BancoTeste, DoisProcessosDisputandoNuncaGastamAMesmaConexaoDuasVezes) {
  const auto conta = novaConta("a@exemplo.com", 100);
  auto s = sessaoNova(conta);
  ASSERT_EQ(banco->abrirSessao(s, 100 * S, 60 * S), Abertura::Gastou);
  auto outro = abrirOutro();
  ASSERT_TRUE(outro);
  constexpr int Voltas = 30;
  for (int v = 0; v < Voltas; ++v) {
    auto nova = s;
    nova.pagoAte = s.pagoAte + 60 * S;
    auto abrir = sessaoNova(conta, "disputado" + std::to_string(v));
    std::atomic<int> feitas = 0, mudou = 0, abertas = 0, emUso = 0;
    std::vector<std::jthread> ts;
    for (int i = 0; i < 6; ++i)
      ts.emplace_back([&, i] {
        Banco &b = i % 2 ? *outro : *banco;
        auto r = b.renovarSessao(nova, s.pagoAte);
        feitas += r == Renovacao::Feita;
        mudou += r == Renovacao::Mudou;
        auto minha = abrir;
        minha.id = aleatorioHex(16);
        auto a = b.abrirSessao(minha, 100 * S, 60 * S);
        abertas += a == Abertura::Gastou;
        emUso += a == Abertura::EmUso;
      });
    ts.clear();
    EXPECT_EQ(feitas, 1);
    EXPECT_EQ(mudou, 5);
    EXPECT_EQ(abertas, 1);
    EXPECT_EQ(emUso, 5);
    s = nova;
  }
  EXPECT_EQ(conexoes(conta), 99 - 2 * Voltas);
  EXPECT_EQ(banco->sessoes().size(), 1u + Voltas);
}

// Lares das instâncias: uma conta muda de lar só quando o prazo dele vence ou ele libera; a
// batida renova, adota as contas com sessão guardada sem lar em dia e diz quem está viva.
TEST_P(BancoTeste, LarDeUmaContaSoMudaQuandoOPrazoVenceOuEleLibera) {
  const auto c1 = novaConta("a@exemplo.com", 1), c2 = novaConta("b@exemplo.com", 1),
             c3 = novaConta("c@exemplo.com", 1);
  auto outro = abrirOutro();
  ASSERT_TRUE(outro);
  using Contas = std::vector<std::int64_t>;
  using Vivas = std::vector<std::string>;
  EXPECT_EQ(banco->reivindicarLar(c1, "a", 100 * S, 110 * S), "a");
  EXPECT_EQ(outro->reivindicarLar(c1, "b", 105 * S, 115 * S), "a");
  EXPECT_EQ(outro->reivindicarLar(c2, "b", 105 * S, 115 * S), "b");
  auto l = banco->renovarLares("a", 108 * S, 118 * S);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->contas, Contas{c1});
  EXPECT_EQ(l->vivas, (Vivas{"a", "b"}));
  // "a" para de bater: no fim do prazo a conta vai para quem pedir, e "a" ao voltar não a tem.
  EXPECT_EQ(outro->reivindicarLar(c1, "b", 117 * S, 127 * S), "a");
  EXPECT_EQ(outro->reivindicarLar(c1, "b", 118 * S, 128 * S), "b");
  l = banco->renovarLares("a", 119 * S, 129 * S);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->contas, Contas{});
  EXPECT_EQ(l->vivas, (Vivas{"a", "b"}));
  // Sessão guardada numa conta sem lar: a primeira batida a adota, a seguinte não.
  auto s = sessaoNova(c3);
  ASSERT_EQ(banco->abrirSessao(s, 119 * S, 0), Abertura::Aberta);
  l = banco->renovarLares("a", 120 * S, 130 * S);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->contas, Contas{c3});
  l = outro->renovarLares("b", 121 * S, 131 * S);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->contas, (Contas{c1, c2}));
  // Parada anunciada: as contas de "b" ficam livres na hora e "b" não conta mais como viva.
  outro->liberarLares("b");
  EXPECT_EQ(banco->reivindicarLar(c2, "a", 122 * S, 132 * S), "a");
  l = banco->renovarLares("a", 122 * S, 132 * S);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->contas, (Contas{c2, c3}));
  EXPECT_EQ(l->vivas, Vivas{"a"});

  // Várias instâncias (em dois acessos) pedem a mesma conta livre ao mesmo tempo: uma só leva,
  // e todas ouvem o mesmo lar.
  const auto c4 = novaConta("d@exemplo.com", 1);
  std::vector<std::optional<std::string>> lares(6);
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 6; ++i)
      ts.emplace_back([&, i] {
        Banco &b = i % 2 ? *outro : *banco;
        lares[i] = b.reivindicarLar(c4, "x" + std::to_string(i), 200 * S, 210 * S);
      });
  }
  ASSERT_TRUE(lares[0]);
  for (auto &x : lares) {
    EXPECT_EQ(x, lares[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(Bancos, BancoTeste,
                         ::testing::Values(Backend{"sqlite"}, Backend{"postgres", true}),
                         [](const auto &info) { return info.param.nome; });

// Só o PostgreSQL e o SQLite: outro esquema não vira caminho de arquivo, e um endereço
// postgresql:// que não responde diz que é do PostgreSQL.
TEST(AbrirBanco, EsquemaEscolheOBancoEOsOutrosSaoRecusados) {
  const std::pair<const char *, const char *> casos[] = {
      {"mysql://localhost/tavrel", "banco nao suportado: mysql://"},
      {"file:///tmp/tavrel.db", "banco nao suportado: file://"},
      {"postgresql://127.0.0.1:1/tavrel", "banco postgresql: "},
      {"postgres://127.0.0.1:1/tavrel", "banco postgresql: "},
  };
  for (auto [endereco, erro] : casos) {
    auto b = Banco::abrir(endereco);
    ASSERT_FALSE(b.ok()) << endereco;
    EXPECT_EQ(b.erro().texto().rfind(erro, 0), 0u) << b.erro().texto();
  }
}

// A conexão derrubada pelo servidor (reinício dele, término do processo) se refaz no comando
// seguinte, que roda uma vez só; com o banco fora do ar, cada operação diz que falhou.
TEST(BancoPostgres, ConexaoCaidaSeRefazEBancoForaDoArViraFalha) {
  if (teste::postgresDeTeste().empty())
    GTEST_SKIP() << teste::SemPostgres;
  teste::BancoPostgresTeste pg;
  ASSERT_FALSE(pg.endereco().empty());
  auto aberto = Banco::abrir(pg.endereco());
  ASSERT_TRUE(aberto.ok()) << aberto.erro().texto();
  Banco &banco = **aberto;
  Conta c;
  c.email = "a@exemplo.com";
  c.senha = "hash";
  c.codigo = "ABCD2345";
  c.conexoes = 1;
  auto id = banco.criarConta(c);
  ASSERT_TRUE(id.ok()) << id.erro().texto();

  pg.derrubarConexoes();
  EXPECT_TRUE(banco.somarConexoes(c.email, 2));
  EXPECT_EQ(banco.conta(*id).value_or(Conta{}).conexoes, 3);
  pg.derrubarConexoes();
  SessaoGuardada s;
  s.id = "s1";
  s.conta = *id;
  s.no = "cli";
  s.dispositivo = "usb1";
  EXPECT_EQ(banco.abrirSessao(s, 100 * S, 60 * S), Abertura::Gastou);
  EXPECT_EQ(banco.conta(*id).value_or(Conta{}).conexoes, 2);

  pg.apagar();
  EXPECT_FALSE(banco.conta(*id));
  EXPECT_TRUE(banco.contas().empty());
  EXPECT_FALSE(banco.somarConexoes(c.email, 1));
  c.email = "b@exemplo.com";
  EXPECT_FALSE(banco.criarConta(c).ok());
  s.id = "s2";
  EXPECT_EQ(banco.abrirSessao(s, 100 * S, 60 * S), Abertura::Falha);
  auto nova = s;
  nova.pagoAte += 60 * S;
  EXPECT_EQ(banco.renovarSessao(nova, s.pagoAte), Renovacao::Falha);
  EXPECT_TRUE(banco.sessoes().empty());
}

// Quem só lê e escreve nas tabelas (sem CREATE, como um papel de produção) abre o banco cujo
// esquema já foi criado.
TEST(BancoPostgres, PapelSoDeDadosAbreOEsquemaJaCriado) {
  if (teste::postgresDeTeste().empty())
    GTEST_SKIP() << teste::SemPostgres;
  teste::BancoPostgresTeste pg;
  ASSERT_FALSE(pg.endereco().empty());
  ASSERT_TRUE(Banco::abrir(pg.endereco()).ok());
  const auto endereco = pg.comPapelSoDeDados();
  ASSERT_FALSE(endereco.empty());
  auto b = Banco::abrir(endereco);
  ASSERT_TRUE(b.ok()) << b.erro().texto();
  Conta c;
  c.email = "a@exemplo.com";
  c.senha = "hash";
  c.codigo = "ABCD2345";
  auto id = (*b)->criarConta(c);
  ASSERT_TRUE(id.ok()) << id.erro().texto();
  EXPECT_EQ((*b)->contaPorEmail(c.email).value_or(Conta{}).id, *id);
}

// Um arquivo gravado pelo servidor de antes abre e funciona, e o esquema dele não muda.
TEST(BancoSqlite, ArquivoExistenteAbreEFuncionaSemMudarOEsquema) {
  const auto pasta = fs::temp_directory_path() / ("tavrel-banco-" + aleatorioHex(6));
  fs::create_directories(pasta);
  const auto caminho = (pasta / "antigo.db").string();
  // O esquema e as linhas como o servidor já os gravava em arquivos que estão em uso.
  const char *antigo = R"(
PRAGMA journal_mode=WAL;
CREATE TABLE contas(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  senha TEXT NOT NULL,
  codigo TEXT NOT NULL UNIQUE,
  cobra INTEGER NOT NULL DEFAULT 1,
  conexoes INTEGER NOT NULL DEFAULT 0,
  aparelhos INTEGER NOT NULL DEFAULT 0,
  plano TEXT NOT NULL DEFAULT '',
  segundos INTEGER NOT NULL DEFAULT 3600,
  criada INTEGER NOT NULL);
CREATE TABLE tokens(
  hash TEXT PRIMARY KEY,
  conta INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  no TEXT NOT NULL DEFAULT '',
  criado INTEGER NOT NULL);
CREATE TABLE nos(
  conta INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  nome TEXT NOT NULL,
  papel TEXT NOT NULL,
  modo TEXT NOT NULL,
  ultimo_contato INTEGER NOT NULL,
  dispositivos TEXT,
  PRIMARY KEY(conta, id));
CREATE TABLE periodos(
  conta INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  no TEXT NOT NULL,
  dispositivo TEXT NOT NULL,
  pago_ate INTEGER NOT NULL,
  PRIMARY KEY(conta, no, dispositivo));
CREATE TABLE sessoes(
  id TEXT PRIMARY KEY,
  conta INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  tecnico TEXT NOT NULL,
  tecnico_nome TEXT NOT NULL,
  no TEXT NOT NULL,
  dispositivo TEXT NOT NULL,
  pago_ate INTEGER NOT NULL,
  renovacoes INTEGER NOT NULL,
  pede_confirmacao INTEGER NOT NULL,
  nao_renova INTEGER NOT NULL);
INSERT INTO contas VALUES(7, 'a@exemplo.com', 'hash', 'ABCD2345', 1, 3, 1, 'Ouro', 60, 1);
INSERT INTO tokens VALUES('resumo', 7, '', 1);
INSERT INTO nos VALUES(7, 'cli', 'Caixa', 'cliente', 'app', 5, '[]');
INSERT INTO periodos VALUES(7, 'cli', 'usb1', 160000000000);
INSERT INTO sessoes VALUES('s1', 7, 'tec', 'Bancada', 'cli', 'usb1', 160000000000, 2, 0, 1);
)";
  // As tabelas que um arquivo desta idade não tinha (os lares das instâncias) entram ao lado;
  // as que ele tinha ficam como estavam.
  auto esquema = [&] {
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(caminho.c_str(), &db), SQLITE_OK);
    std::string r;
    sqlite3_exec(
        db,
        "SELECT type, name, sql FROM sqlite_master WHERE tbl_name NOT IN ('instancias', 'lares') "
        "ORDER BY name",
        [](void *p, int n, char **v, char **) {
          for (int i = 0; i < n; ++i)
            *static_cast<std::string *>(p) += std::string(v[i] ? v[i] : "") + "\n";
          return 0;
        },
        &r, nullptr);
    sqlite3_close(db);
    return r;
  };
  {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(caminho.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, antigo, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const auto antes = esquema();
  {
    auto b = Banco::abrir(caminho);
    ASSERT_TRUE(b.ok()) << b.erro().texto();
    Banco &banco = **b;
    auto c = banco.contaPorCodigo("ABCD2345");
    ASSERT_TRUE(c);
    EXPECT_EQ(std::tie(c->id, c->email, c->conexoes, c->plano, c->segundos),
              std::make_tuple(7, "a@exemplo.com", 3, "Ouro", 60));
    EXPECT_EQ(banco.tokenLogin("resumo"), 7);
    ASSERT_EQ(banco.nos(7).size(), 1u);
    EXPECT_EQ(banco.nos(7)[0].dispositivos, std::optional<std::string>("[]"));
    auto s = banco.sessao("s1");
    ASSERT_TRUE(s);
    EXPECT_EQ(std::tie(s->pagoAte, s->renovacoes, s->pedeConfirmacao, s->naoRenova),
              std::make_tuple(160 * S, 2, false, true));
    auto nova = *s;
    nova.pagoAte += 60 * S;
    EXPECT_EQ(banco.renovarSessao(nova, s->pagoAte), Renovacao::Feita);
    EXPECT_EQ(banco.conta(7)->conexoes, 2);
    EXPECT_EQ(banco.periodos(7).at(0).pagoAte, 220 * S);
  }
  EXPECT_EQ(esquema(), antes);
  std::error_code ec;
  fs::remove_all(pasta, ec);
}

} // namespace
} // namespace tavrel::servidor

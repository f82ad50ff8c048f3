// Entrada, saída e revogação dos tokens pendentes; diagnósticos.
#include <gtest/gtest.h>

#include "agente/diagnostico.hpp"
#include "ambiente.hpp"
#include "roteiro.hpp"

using namespace tavrel;
using namespace tavrel::agente;
using namespace teste;

namespace {
// Fixture that pins the scripted server's certificate for one test. The members fix the order: srv
// exists before SetUp reads its digest, and TearDown clears the pin while srv is still alive. The
// pin is set through a free function and not held by the fixture, so without TearDown it would
// carry over into later tests.
class Conta : public ::testing::Test {
protected:
  ServidorRoteiro srv;
  void SetUp() override { DefinirDigestCertificado(srv.certificado().digest); }
  void TearDown() override { DefinirDigestCertificado(""); }
};

// Keeps the stored order and drops the server address, so the expected lists below check tokens
// and their order only.
std::vector<std::string> tokens(const std::vector<LoginPendente> &l) {
  std::vector<std::string> r;
  for (const auto &p : l)
    r.push_back(p.Token);
  return r;
}
} // namespace

TEST_F(Conta, EntrarGuardaCredencialEConta) {
  srv.aoPedir([](const PedidoRecebido &) {
    return RespostaRoteiro{200,
                           R"({"token":"tk","conta":{"email":"t@x.br","codigo_cliente":"C1"}})"};
  });
  Ambiente a("tecnico", "", "");
  // Puts a node from an earlier account into the state, so the single-node check after the login
  // fails if Entrar keeps it.
  AcessoTeste::tratar(*a.agente, *protocolo::decodificar<protocolo::Mensagem>(
                                     R"({"tipo":"estado","nos":[{"id":"velho"}]})"));
  // Entrar returns an error that tests true on failure, so ASSERT_FALSE means the login worked.
  // The empty last argument selects /api/entrar.
  ASSERT_FALSE(a.agente->Entrar(srv.urlWS(), "t@x.br", "segredo", ""));
  auto [servidor, credencial, nome] = a.cfg->Atual();
  EXPECT_EQ(servidor, srv.urlWS());
  EXPECT_EQ(credencial, "tk");
  {
    // Email is read straight from the config, so its mutex is held; the inner block releases it
    // before the calls that follow.
    std::lock_guard t(a.cfg->mu);
    EXPECT_EQ(a.cfg->Email, "t@x.br");
  }
  auto e = a.agente->Estado();
  EXPECT_EQ(e.Conta->CodigoCliente, "C1");
  ASSERT_EQ(e.Nos.size(), 1u); // só este PC: os nós da conta antiga somem
  EXPECT_EQ(srv.pedidos().back().alvo, "/api/entrar");
  // Compared as exact text, so key order counts, and the empty key must not show up as a field.
  EXPECT_EQ(srv.pedidos().back().corpo, R"({"email":"t@x.br","senha":"segredo"})");

  // A non-empty last argument turns the same call into a sign-up.
  ASSERT_FALSE(a.agente->Entrar(srv.urlWS(), "t@x.br", "segredo", "CHAVE"));
  EXPECT_EQ(srv.pedidos().back().alvo, "/api/cadastrar");
}

TEST_F(Conta, SairSemServidorGuardaERevogaDepois) {
  Ambiente a("tecnico", "wss://127.0.0.1:1/ws", "tk-offline");
  a.agente->Sair();
  // The local credential is gone at once, although the server could not be told.
  EXPECT_TRUE(a.agente->Estado().PrecisaCredencial);
  EXPECT_EQ(a.cfg->Atual().credencial, "");
  // Sem servidor a revogação falha e a entrada fica. As rodadas nunca se sobrepõem: esta espera
  // a de segundo plano acabar e tenta de novo, e só então a lista é conferida.
  AcessoTeste::revogarPendentes(*a.agente);
  EXPECT_EQ(tokens(a.cfg->saidasPendentes()), std::vector<std::string>{"tk-offline"});

  // Com o servidor de volta: 204 e 401 removem; 503, 408 e 429 ficam para a próxima.
  std::map<std::string, int> status = {
      {"tk204", 204}, {"tk401", 401}, {"tk503", 503}, {"tk408", 408}, {"tk429", 429}};
  // Por cópia: uma rodada de segundo plano do agente ainda pode pedir depois do fim do teste.
  srv.aoPedir([status](const PedidoRecebido &p) {
    auto aut = p.cabecalhos.count("authorization") ? p.cabecalhos.at("authorization") : "";
    // Drops the 7 characters of "Bearer ", so "Bearer tk503" looks up "tk503". A token outside the
    // map gets 500.
    auto i = status.find(aut.substr(7));
    return RespostaRoteiro{i == status.end() ? 500 : i->second, ""};
  });
  // Removed by hand, so the next round works only on the five tokens noted below.
  a.cfg->concluirSaida("tk-offline");
  // The map iterates in key order, so the tokens are noted as tk204, tk401, tk408, tk429, tk503;
  // the expected list is that order without the first two.
  for (const auto &[tk, s] : status)
    a.cfg->anotarSaida(srv.urlWS(), tk);
  AcessoTeste::revogarPendentes(*a.agente);
  EXPECT_EQ(tokens(a.cfg->saidasPendentes()),
            (std::vector<std::string>{"tk408", "tk429", "tk503"}));
  EXPECT_EQ(srv.pedidos().back().alvo, "/api/sair");
  // O arquivo guarda o mesmo.
  auto relido = CarregarConfig(a.pasta / "tecnico.json");
  ASSERT_TRUE(relido.config);
  EXPECT_EQ(tokens(relido.config->saidasPendentes()),
            (std::vector<std::string>{"tk408", "tk429", "tk503"}));
}

TEST(Diagnostico, CorteEmBytes) {
  auto cabecalho = montarRelatorio("0.1.0", "cliente", "PC", "id", "motivo", "agora", "");
  EXPECT_EQ(cabecalho, "Tavrel 0.1.0 · cliente · PC PC (id) · windows\nmotivo · agora\n\n");
  // size() counts bytes, and each "·" takes two in UTF-8. This body fills the report to exactly
  // LimiteRelatorio bytes, the largest that passes uncut.
  std::string exato(LimiteRelatorio - cabecalho.size(), 'a');
  EXPECT_EQ(montarRelatorio("0.1.0", "cliente", "PC", "id", "motivo", "agora", exato),
            cabecalho + exato);
  // One byte too many: the "b" is dropped and the 11-byte marker is added after the limit, so a
  // cut report ends up longer than LimiteRelatorio.
  auto cortado = montarRelatorio("0.1.0", "cliente", "PC", "id", "motivo", "agora", exato + "b");
  EXPECT_EQ(cortado, cabecalho + exato + "\n(cortado)\n");
}

TEST_F(Conta, DiagnosticoStatusECabecalhos) {
  Ambiente semLogin("cliente", srv.urlWS(), "");
  // With no credential the call fails before anything is sent, which the empty request list
  // confirms.
  EXPECT_EQ(semLogin.agente->EnviarDiagnostico("m", "t").texto(), "sem login");
  EXPECT_TRUE(srv.pedidos().empty());

  Ambiente a("tecnico", srv.urlWS(), "tk");
  struct Caso {
    int status;
    // An empty text stands for success. The 201 case shows that not every 2xx status is accepted.
    std::string erro;
  } casos[] = {
      {204, ""}, {200, ""}, {201, "servidor respondeu 201"}, {500, "servidor respondeu 500"}};
  for (const auto &c : casos) {
    srv.aoPedir([&](const PedidoRecebido &) { return RespostaRoteiro{c.status, ""}; });
    EXPECT_EQ(a.agente->EnviarDiagnostico("falha na sessao", "corpo").texto(), c.erro);
  }
  auto p = srv.pedidos().back();
  EXPECT_EQ(p.alvo, "/api/diagnostico");
  EXPECT_EQ(p.cabecalhos["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(p.cabecalhos["authorization"], "Bearer tk");
  EXPECT_EQ(p.cabecalhos["x-no"], a.cfg->ID);
  // The time after "falha na sessao · " changes from run to run, so the body is checked up to that
  // point here and from the blank line on below.
  EXPECT_NE(p.corpo.find("(" + a.cfg->ID + ") · windows\nfalha na sessao · "), std::string::npos);
  EXPECT_TRUE(p.corpo.ends_with("\n\ncorpo"));
}

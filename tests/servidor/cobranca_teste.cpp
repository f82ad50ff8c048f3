// Cobrança por período (segundos em vez de uma hora): gasto, renovação, confirmação, fim.
#include <thread>

#include <gtest/gtest.h>

#include "apoio.hpp"

namespace tavrel::teste {
namespace {

std::optional<protocolo::Dispositivo> noEstado(const Mensagem &e, const Cenario &c) {
  for (auto &n : e.Nos)
    if (n.ID == c.cli.id && n.Dispositivos)
      for (auto &d : *n.Dispositivos)
        if (d.ID == c.aparelho)
          return d;
  return std::nullopt;
}

// Próximo "saldo" com o número de conexões esperado (no prazo dado).
bool saldoChega(ClienteWS &ws, std::int64_t conexoes, std::chrono::milliseconds prazo) {
  auto fim = std::chrono::steady_clock::now() + prazo;
  while (std::chrono::steady_clock::now() < fim) {
    auto m = ws.esperar("saldo", std::chrono::duration_cast<std::chrono::milliseconds>(
                                     fim - std::chrono::steady_clock::now()));
    if (!m)
      return false;
    if (m->Saldo && m->Saldo->Conexoes == conexoes)
      return true;
  }
  return false;
}

TEST(Cobranca, RenovaPedeConfirmacaoEstendeEAcabaSemSaldo) {
  ServidorTeste s({"--renovacoes", "2"});
  auto c = Cenario::montar(s, 4);
  s.admin({"plano", c.conta.email, "Teste", "0", "2"});
  auto sessao = c.conectar();
  ASSERT_TRUE(saldoChega(*c.tec.ws, 3, 3s));
  // Duas renovações sozinhas, a segunda já pedindo confirmação.
  ASSERT_TRUE(saldoChega(*c.tec.ws, 2, 4s));
  ASSERT_TRUE(saldoChega(*c.tec.ws, 1, 4s));
  bool pede = false;
  for (int i = 0; i < 10 && !pede; ++i) {
    auto e = c.tec.ws->esperar("estado");
    ASSERT_TRUE(e);
    auto d = noEstado(*e, c);
    pede = d && d->PedeConfirmacao && d->PagoAte;
  }
  ASSERT_TRUE(pede);
  // "estender" confirma: gasta uma conexão e leva o fim um período adiante.
  Mensagem m;
  m.Tipo = "estender";
  m.No = c.cli.id;
  m.Dispositivo = c.aparelho;
  c.tec.ws->enviar(m);
  ASSERT_TRUE(saldoChega(*c.tec.ws, 0, 3s));
  // Sem saldo: no fim do período o aparelho desconecta, com aviso e "parar" aos dois.
  auto aviso = c.tec.ws->esperar("aviso", 8s);
  ASSERT_TRUE(aviso);
  EXPECT_NE(aviso->Texto.find("saldo"), std::string::npos);
  auto p = c.tec.ws->esperar("parar", 3s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Sessao, sessao);
  EXPECT_TRUE(c.cli.ws->esperar("parar", 3s));
}

TEST(Cobranca, DentroDoPeriodoNaoGastaSemSaldoRecusaELimiteDeAparelhos) {
  ServidorTeste s;
  auto c = Cenario::montar(s, 1);
  s.admin({"plano", c.conta.email, "Teste", "1", "3"});
  c.conectar();
  ASSERT_TRUE(saldoChega(*c.tec.ws, 0, 3s));
  Mensagem d;
  d.Tipo = "desconectar";
  d.No = c.cli.id;
  d.Dispositivo = c.aparelho;
  c.tec.ws->enviar(d);
  ASSERT_TRUE(c.tec.ws->esperar("parar"));
  // De novo dentro do período: não gasta (o saldo já é zero e mesmo assim conecta).
  auto sessao = c.conectar();
  ASSERT_FALSE(sessao.empty());
  // Plano de um aparelho por vez: um segundo aparelho é recusado com aviso.
  Mensagem lista;
  lista.Tipo = "dispositivos";
  protocolo::Dispositivo a, b;
  a.ID = c.aparelho;
  b.ID = "outro";
  lista.Dispositivos = {a, b};
  c.cli.ws->enviar(lista);
  c.tec.ws->esperar("estado");
  Mensagem m;
  m.Tipo = "conectar";
  m.No = c.cli.id;
  m.Dispositivo = "outro";
  c.tec.ws->enviar(m);
  auto av = c.tec.ws->esperar("aviso");
  ASSERT_TRUE(av);
  EXPECT_NE(av->Texto.find("1 aparelho"), std::string::npos);
  c.tec.ws->enviar(d);
  ASSERT_TRUE(c.tec.ws->esperar("parar"));
  // Período vencido e saldo zero: recusa.
  std::this_thread::sleep_for(3s);
  m.Dispositivo = c.aparelho;
  c.tec.ws->enviar(m);
  av = c.tec.ws->esperar("aviso");
  ASSERT_TRUE(av);
  EXPECT_NE(av->Texto.find("Sem conexões"), std::string::npos);
  // Conexões somadas pela administração chegam como "saldo" sem reconectar.
  s.admin({"conexoes", c.conta.email, "5"});
  EXPECT_TRUE(saldoChega(*c.tec.ws, 5, 5s));
}

TEST(Cobranca, LoginRecusadoComAparelhoPagoDizNaRecusaQueSegueENaoRenova) {
  ServidorTeste s;
  auto c = Cenario::montar(s, 5);
  s.admin({"plano", c.conta.email, "Teste", "0", "3"});
  auto sessao = c.conectar();
  // O técnico sai da conta: o token é revogado e a sessão de controle cai.
  auto r = pedirHTTP(s.porta(), false, "POST", "/api/sair",
                     {{"Authorization", "Bearer " + c.conta.token}});
  EXPECT_EQ(r.status, 204);
  c.tec.ws->fechar();
  auto volta = Agente::abrir(s, "tecnico", c.tec.id, "Bancada", c.conta.token);
  // A recusa é a primeira resposta e ela mesma diz que os aparelhos pagos seguem.
  ASSERT_TRUE(volta.resposta);
  EXPECT_EQ(volta.resposta->Tipo, "erro");
  EXPECT_EQ(volta.resposta->Codigo, "credencial_invalida");
  EXPECT_NE(volta.resposta->Texto.find("até o fim do tempo pago"), std::string::npos);
  // Sem técnico online, o período não renova: o cliente recebe "parar" no fim.
  auto p = c.cli.ws->esperar("parar", 6s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Sessao, sessao);
  auto contas = s.admin({"contas"});
  EXPECT_NE(contas.find("4 conexoes"), std::string::npos) << contas;
}

} // namespace
} // namespace tavrel::teste

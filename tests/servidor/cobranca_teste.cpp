// Cobrança pelo fio, com o servidor de verdade e a administração mexendo no mesmo arquivo do
// banco: o que a tabela de casos sobre a Central (central_teste.cpp) não alcança. Os períodos
// são de uma hora: nada aqui espera um período acabar.
#include <gtest/gtest.h>

#include "apoio.hpp"

namespace tavrel::teste {
namespace {

// O próximo "saldo" com o número de conexões esperado.
bool saldoChega(ClienteWS &ws, std::int64_t conexoes, std::chrono::milliseconds prazo = 5s) {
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

// O aparelho do cenário no próximo "estado" do técnico que o mostra em uso.
std::optional<protocolo::Dispositivo> emUso(Cenario &c) {
  for (int i = 0; i < 10; ++i) {
    auto e = c.tec.ws->esperar("estado");
    if (!e)
      return std::nullopt;
    for (auto &n : e->Nos)
      if (n.ID == c.cli.id && n.Dispositivos)
        for (auto &d : *n.Dispositivos)
          if (d.ID == c.aparelho && d.EmUsoPor == c.tec.id)
            return d;
  }
  return std::nullopt;
}

Mensagem doAparelho(const std::string &tipo, const Cenario &c, const std::string &aparelho) {
  Mensagem m;
  m.Tipo = tipo;
  m.No = c.cli.id;
  m.Dispositivo = aparelho;
  return m;
}

TEST(Cobranca, GastoExtensaoLimiteESaldoDaAdministracaoChegamPeloFio) {
  ServidorTeste s;
  auto c = Cenario::montar(s, 2);
  s.admin({"plano", c.conta.email, "Teste", "1", "3600"});
  auto sessao = c.conectar();
  ASSERT_TRUE(saldoChega(*c.tec.ws, 1));
  auto d = emUso(c);
  ASSERT_TRUE(d && d->PagoAte);
  EXPECT_FALSE(d->PedeConfirmacao);
  // "estender" gasta uma e leva o fim exatamente um período adiante.
  c.tec.ws->enviar(doAparelho("estender", c, c.aparelho));
  ASSERT_TRUE(saldoChega(*c.tec.ws, 0));
  auto estendido = emUso(c);
  ASSERT_TRUE(estendido && estendido->PagoAte);
  EXPECT_EQ(estendido->PagoAte->msDesde(*d->PagoAte), 3'600'000);
  EXPECT_NE(s.admin({"sessoes"}).find(sessao), std::string::npos);

  // Plano de um aparelho por vez: um segundo aparelho é recusado com aviso.
  Mensagem lista;
  lista.Tipo = "dispositivos";
  protocolo::Dispositivo a, b;
  a.ID = c.aparelho;
  b.ID = "outro";
  lista.Dispositivos = {a, b};
  c.cli.ws->enviar(lista);
  bool listado = false;
  for (int i = 0; i < 10 && !listado; ++i) {
    auto e = c.tec.ws->esperar("estado");
    ASSERT_TRUE(e);
    for (auto &n : e->Nos)
      listado |= n.ID == c.cli.id && n.Dispositivos && n.Dispositivos->size() == 2;
  }
  ASSERT_TRUE(listado);
  c.tec.ws->enviar(doAparelho("conectar", c, "outro"));
  auto av = c.tec.ws->esperar("aviso");
  ASSERT_TRUE(av);
  EXPECT_NE(av->Texto.find("1 aparelho"), std::string::npos) << av->Texto;

  // Parado e conectado de novo dentro do período pago: não gasta (o saldo já é zero).
  c.tec.ws->enviar(doAparelho("desconectar", c, c.aparelho));
  ASSERT_TRUE(c.tec.ws->esperar("parar"));
  ASSERT_FALSE(c.conectar().empty());
  c.tec.ws->enviar(doAparelho("desconectar", c, c.aparelho));
  ASSERT_TRUE(c.tec.ws->esperar("parar"));
  // Um aparelho sem período pago e o saldo zero: recusa.
  c.tec.ws->enviar(doAparelho("conectar", c, "outro"));
  av = c.tec.ws->esperar("aviso");
  ASSERT_TRUE(av);
  EXPECT_NE(av->Texto.find("Sem conexões"), std::string::npos) << av->Texto;
  // Conexões somadas pela administração, em outro processo, chegam como "saldo" sem reconectar.
  s.admin({"conexoes", c.conta.email, "5"});
  EXPECT_TRUE(saldoChega(*c.tec.ws, 5));
}

TEST(Cobranca, LoginRecusadoComAparelhoPagoDizNaRecusaQueSegue) {
  ServidorTeste s;
  auto c = Cenario::montar(s, 5);
  s.admin({"plano", c.conta.email, "Teste", "0", "3600"});
  c.conectar();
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
  EXPECT_NE(s.admin({"contas"}).find("4 conexoes"), std::string::npos);
}

} // namespace
} // namespace tavrel::teste

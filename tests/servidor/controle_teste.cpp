// Sessão de controle: "ola" aceito e recusado, avisos de "estado", código e fim do atendimento.
#include <gtest/gtest.h>

#include "apoio.hpp"

namespace tavrel::teste {
namespace {

const protocolo::No *acharNo(const Mensagem &e, const std::string &id) {
  for (auto &n : e.Nos)
    if (n.ID == id)
      return &n;
  return nullptr;
}

// Espera um "estado" em que o nó satisfaz a condição.
template <class F> std::optional<Mensagem> estadoCom(ClienteWS &ws, const std::string &id, F cond) {
  for (int i = 0; i < 20; ++i) {
    auto e = ws.esperar("estado");
    if (!e)
      return std::nullopt;
    if (auto n = acharNo(*e, id); n && cond(*n))
      return e;
  }
  return std::nullopt;
}

protocolo::Dispositivo aparelho(const std::string &id, const std::string &nome) {
  protocolo::Dispositivo d;
  d.ID = id;
  d.Nome = nome;
  d.VID = "1234";
  d.PID = "5678";
  d.EmUsoPor = "intruso"; // campo do servidor: o que o agente manda aqui não vale
  return d;
}

TEST(Controle, OlaAceitoERecusadoEEstadoParaOsNos) {
  ServidorTeste s;
  auto conta = s.criarConta("tec@exemplo.com", 5);

  // Credenciais erradas: "erro" com o código que o agente espera, e a conexão fecha.
  struct Caso {
    std::string papel, cred;
  };
  for (auto c : {Caso{"tecnico", "token-errado"}, Caso{"tecnico", ""}, Caso{"cliente", "ZZZZ-ZZZZ"},
                 Caso{"cliente", std::string(64, 'a')}}) {
    auto a = Agente::abrir(s, c.papel, idNo(), "PC", c.cred);
    ASSERT_TRUE(a.resposta) << c.papel << " " << c.cred;
    EXPECT_EQ(a.resposta->Tipo, "erro");
    EXPECT_EQ(a.resposta->Codigo, "credencial_invalida");
    EXPECT_TRUE(a.ws->fechamento().has_value());
  }

  auto tec = Agente::abrir(s, "tecnico", idNo(), "Bancada", conta.token);
  ASSERT_TRUE(tec.aceito());
  ASSERT_TRUE(tec.resposta->Conta);
  EXPECT_EQ(tec.resposta->Conta->Email, "tec@exemplo.com");
  EXPECT_EQ(tec.resposta->Conta->CodigoCliente, conta.codigo);
  ASSERT_TRUE(tec.resposta->Saldo);
  EXPECT_EQ(tec.resposta->Saldo->Conexoes, 5);
  EXPECT_EQ(tec.resposta->Saldo->SegundosPorConexao, 3600);
  EXPECT_TRUE(tec.resposta->Nos.empty()); // nós só chegam em "estado"
  ASSERT_TRUE(estadoCom(*tec.ws, tec.id, [](auto &n) { return n.Online; }));

  // O cliente entra com o código digitado em minúsculas e recebe um acesso próprio.
  std::string minusculo = conta.codigo;
  for (auto &ch : minusculo)
    ch = static_cast<char>(std::tolower(ch));
  auto cli = Agente::abrir(s, "cliente", idNo(), "Caixa", " " + minusculo + " ");
  ASSERT_TRUE(cli.aceito());
  EXPECT_EQ(cli.resposta->Token.size(), 64u);
  EXPECT_FALSE(cli.resposta->Conta); // os dados da conta do técnico não vão ao cliente
  auto e = estadoCom(*tec.ws, cli.id, [](auto &n) { return n.Online; });
  ASSERT_TRUE(e);
  EXPECT_FALSE(acharNo(*e, cli.id)->Dispositivos.has_value()); // nunca informou: null

  Mensagem d;
  d.Tipo = "dispositivos";
  d.Dispositivos = {aparelho("USB\\VID_1234&PID_5678\\1", "Leitor"), aparelho("2", "Balança")};
  cli.ws->enviar(d);
  e = estadoCom(*tec.ws, cli.id,
                [](auto &n) { return n.Dispositivos && n.Dispositivos->size() == 2; });
  ASSERT_TRUE(e);
  auto &lista = *acharNo(*e, cli.id)->Dispositivos;
  EXPECT_EQ(lista[0].ID, "USB\\VID_1234&PID_5678\\1");
  EXPECT_EQ(lista[0].EmUsoPor, "");
  ASSERT_TRUE(e->Agora);
  // O cliente vê só o próprio PC.
  auto ec = estadoCom(*cli.ws, cli.id, [](auto &n) { return n.Dispositivos.has_value(); });
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec->Nos.size(), 1u);

  // Queda do cliente: o técnico vê offline com a hora do último contato.
  cli.ws->fechar();
  e = estadoCom(*tec.ws, cli.id, [](auto &n) { return !n.Online; });
  ASSERT_TRUE(e);
  EXPECT_FALSE(acharNo(*e, cli.id)->UltimoContato.zero());

  // Volta com o acesso recebido, sem o código; o acesso não serve para outro PC.
  auto outro = Agente::abrir(s, "cliente", idNo(), "Outro", cli.resposta->Token);
  ASSERT_TRUE(outro.resposta);
  EXPECT_EQ(outro.resposta->Codigo, "credencial_invalida");
  auto volta = Agente::abrir(s, "cliente", cli.id, "Caixa", cli.resposta->Token);
  ASSERT_TRUE(volta.aceito());
  EXPECT_TRUE(volta.resposta->Token.empty());
  ASSERT_TRUE(estadoCom(*tec.ws, cli.id, [](auto &n) { return n.Online; }));

  // Código novo: "conta" ao técnico; o código antigo deixa de valer, quem entrou continua.
  Mensagem nc;
  nc.Tipo = "novo_codigo";
  tec.ws->enviar(nc);
  auto c = tec.ws->esperar("conta");
  ASSERT_TRUE(c && c->Conta);
  EXPECT_NE(c->Conta->CodigoCliente, conta.codigo);
  auto velho = Agente::abrir(s, "cliente", idNo(), "X", conta.codigo);
  EXPECT_EQ(velho.resposta->Codigo, "credencial_invalida");
  auto novo = Agente::abrir(s, "cliente", idNo(), "Y", c->Conta->CodigoCliente);
  EXPECT_TRUE(novo.aceito());

  // Esquecer só vale para PC offline; o esquecido sai da lista e perde o acesso.
  Mensagem esq;
  esq.Tipo = "esquecer";
  esq.No = novo.id;
  tec.ws->enviar(esq);
  EXPECT_TRUE(tec.ws->esperar("aviso"));
  novo.ws->fechar();
  ASSERT_TRUE(estadoCom(*tec.ws, novo.id, [](auto &n) { return !n.Online; }));
  tec.ws->enviar(esq);
  for (int i = 0; i < 10; ++i) {
    auto est = tec.ws->esperar("estado");
    ASSERT_TRUE(est);
    if (!acharNo(*est, novo.id))
      break;
  }

  // Fim do atendimento pelo técnico: "encerrar" com texto, conexão fechada, acesso revogado.
  Mensagem enc;
  enc.Tipo = "encerrar";
  enc.No = volta.id;
  tec.ws->enviar(enc);
  auto fim = volta.ws->esperar("encerrar");
  ASSERT_TRUE(fim);
  EXPECT_FALSE(fim->Texto.empty());
  EXPECT_TRUE(volta.ws->fechamento());
  auto revogado = Agente::abrir(s, "cliente", volta.id, "Caixa", cli.resposta->Token);
  EXPECT_EQ(revogado.resposta->Codigo, "credencial_invalida");
}

TEST(Controle, MesmoNoReconectandoSubstituiAConexaoAntiga) {
  ServidorTeste s;
  auto conta = s.criarConta("a@b.c");
  std::string id = idNo();
  auto t1 = Agente::abrir(s, "tecnico", id, "PC", conta.token);
  ASSERT_TRUE(t1.aceito());
  auto t2 = Agente::abrir(s, "tecnico", id, "PC", conta.token);
  ASSERT_TRUE(t2.aceito());
  EXPECT_TRUE(t1.ws->fechamento());
  // A queda da antiga não deixa o nó offline.
  auto e = estadoCom(*t2.ws, id, [](auto &n) { return n.Online; });
  ASSERT_TRUE(e);
  EXPECT_FALSE(t2.ws->receber(700ms).has_value());
}

TEST(Controle, TentativasErradasBloqueiamOEndereco) {
  ServidorTeste s({"--max-tentativas", "3"});
  auto conta = s.criarConta("a@b.c");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Agente::abrir(s, "cliente", idNo(), "PC", "AAAA-AAAA").resposta->Codigo,
              "credencial_invalida");
  // Bloqueado: nem o código certo entra, e a API responde 429.
  auto a = Agente::abrir(s, "cliente", idNo(), "PC", conta.codigo);
  ASSERT_TRUE(a.resposta);
  EXPECT_EQ(a.resposta->Codigo, "bloqueado");
  EXPECT_FALSE(a.resposta->Texto.empty());
  auto r = pedirHTTP(s.porta(), false, "POST", "/api/entrar", {},
                     R"({"email":"a@b.c","senha":"senha-de-teste"})");
  EXPECT_EQ(r.status, 429);
  EXPECT_NE(r.corpo.find("\"erro\""), std::string::npos);
}

// Só senhas e códigos errados contam para o bloqueio. Um PC que reenvia o relatório de falha
// com um token revogado (60 vezes no agente) ou com o mesmo código velho não bloqueia a rede;
// um código colado com espaços Unicode nas pontas entra e não conta como erro.
TEST(Controle, BloqueioContaSoSenhasECodigosErrados) {
  ServidorTeste s({"--max-tentativas", "3"});
  auto conta = s.criarConta("a@b.c");
  const std::string no = idNo();
  auto diag = [&](const std::string &cred) {
    return pedirHTTP(s.porta(), false, "POST", "/api/diagnostico",
                     {{"Authorization", "Bearer " + cred}, {"X-No", no}}, "relatorio")
        .status;
  };
  const std::string velho = s.admin({"token", "a@b.c"}).substr(0, 64);
  ASSERT_EQ(pedirHTTP(s.porta(), false, "POST", "/api/sair", {{"Authorization", "Bearer " + velho}})
                .status,
            204);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(diag(velho), 401);
    EXPECT_EQ(diag("ZZZZ-ZZZZ"), 401);
  }
  for (const std::string &colado :
       {conta.codigo + "\u00a0", "\u2003" + conta.codigo + "\u3000", "\ufeff" + conta.codigo}) {
    auto a = Agente::abrir(s, "cliente", idNo(), "PC", colado);
    ASSERT_TRUE(a.resposta) << colado;
    EXPECT_EQ(a.resposta->Tipo, "ola") << colado;
    EXPECT_EQ(diag(colado), 204) << colado;
  }
  auto entrar = [&] {
    return pedirHTTP(s.porta(), false, "POST", "/api/entrar", {},
                     R"({"email":"a@b.c","senha":"senha-de-teste"})")
        .status;
  };
  EXPECT_EQ(entrar(), 200);
  // Códigos errados diferentes são tentativas: no terceiro a rede fica bloqueada.
  EXPECT_EQ(diag("YYYY-YYYY"), 401);
  EXPECT_EQ(diag("XXXX-XXXX"), 401);
  EXPECT_EQ(entrar(), 429);
  EXPECT_EQ(diag(conta.token), 429);
}

} // namespace
} // namespace tavrel::teste

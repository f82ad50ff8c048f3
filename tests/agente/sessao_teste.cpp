// Sessão de controle contra um servidor de roteiro (TLS com o certificado fixado).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "agente/rede.hpp"
#include "ambiente.hpp"
#include "roteiro.hpp"
#include "usbdk/simulado.hpp"

using namespace tavrel;
using namespace tavrel::agente;
using namespace teste;
using protocolo::Mensagem;

namespace {

// Aparelho do catálogo simulado (a captura o encontra) e o seu id como texto JSON.
const std::string Serial = usbdk::simulado::IdSerial;
const std::string SerialJson = protocolo::Json(Serial).dump();

// Lê mensagens até uma do tipo pedido.
std::optional<Mensagem> lerTipo(ConexaoRoteiro &c, const std::string &tipo,
                                std::chrono::milliseconds limite = 5s) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    auto t = c.ler(std::chrono::duration_cast<std::chrono::milliseconds>(
        fim - std::chrono::steady_clock::now()));
    if (!t)
      return std::nullopt;
    auto m = protocolo::decodificar<Mensagem>(*t);
    if (m && m->Tipo == tipo)
      return *m;
  }
  return std::nullopt;
}

// Aceita a próxima sessão: lê o "ola" e responde com a mensagem dada.
std::shared_ptr<ConexaoRoteiro> aceitarSessao(ServidorRoteiro &srv, const std::string &resposta,
                                              Mensagem *ola = nullptr) {
  auto c = srv.aceitar();
  if (!c)
    return nullptr;
  auto o = lerTipo(*c, "ola");
  if (!o)
    return nullptr;
  if (ola)
    *ola = *o;
  c->escrever(resposta);
  return c;
}

class Sessao : public ::testing::Test {
protected:
  ServidorRoteiro srv;
  void SetUp() override { DefinirDigestCertificado(srv.certificado().digest); }
  void TearDown() override { DefinirDigestCertificado(""); }
};

usbenum::Dispositivo aparelho(const std::string &id, const std::string &classe) {
  return {id, "Nome " + id, "desc", classe, "1234", "5678", "drv"};
}

std::string agoraMais(std::chrono::seconds s) {
  return protocolo::Tempo(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now() + s))
      .texto();
}

} // namespace

TEST_F(Sessao, SemCredencialNaoDiscaEEsperaReconectar) {
  Ambiente a("cliente", srv.urlWS(), "");
  a.executar();
  ASSERT_TRUE(a.esperar([](const Estado &e) { return e.PrecisaCredencial && e.Erro.empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(srv.conexoes().empty());

  ASSERT_FALSE(a.agente->DefinirCodigo("  abcd1234 "));
  Mensagem ola;
  auto c = aceitarSessao(srv, R"({"tipo":"ok"})", &ola);
  ASSERT_TRUE(c);
  ASSERT_TRUE(ola.Ola);
  EXPECT_EQ(ola.Ola->Credencial, "ABCD1234");
  EXPECT_EQ(ola.Ola->Papel, "cliente");
  EXPECT_EQ(ola.Ola->Modo, "app");
  EXPECT_EQ(ola.Ola->Versao, 5);
  EXPECT_EQ(ola.Ola->Recursos, std::vector<std::string>{"aviso"});
  EXPECT_TRUE(a.esperar([](const Estado &e) { return e.Conectado && !e.PrecisaCredencial; }));

  Ambiente semServidor("cliente", "", "x");
  semServidor.executar();
  EXPECT_TRUE(semServidor.esperar([](const Estado &e) {
    return e.PrecisaCredencial && e.Erro == "Informe o endereço do servidor.";
  }));
}

TEST_F(Sessao, AceiteGuardaContaSaldoTokenEMandaDispositivosEComandos) {
  Ambiente a("tecnico", srv.urlWS(), "velho");
  a.definirLista({aparelho("USB\\VID_1234&PID_5678\\A", "Ports")});
  a.executar();
  Mensagem ola;
  auto c = aceitarSessao(
      srv,
      R"({"tipo":"ok","conta":{"email":"t@x","codigo_cliente":"COD1"},"saldo":{"cobra":true,"conexoes":3,"aparelhos":1},"token":"novo","nos":[{"id":"ignorado"}]})",
      &ola);
  ASSERT_TRUE(c);
  EXPECT_EQ(ola.Ola->Recursos, (std::vector<std::string>{"aviso", "segue_sem_login"}));
  ASSERT_TRUE(a.esperar([](const Estado &e) { return e.Conectado; }));
  auto e = a.agente->Estado();
  ASSERT_TRUE(e.Conta);
  EXPECT_EQ(e.Conta->CodigoCliente, "COD1");
  ASSERT_TRUE(e.Saldo);
  EXPECT_EQ(e.Saldo->Conexoes, 3);
  ASSERT_EQ(e.Nos.size(), 1u); // os nós da resposta não são usados
  EXPECT_EQ(e.Nos[0].ID, a.cfg->ID);
  auto d = lerTipo(*c, "dispositivos");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Dispositivos.size(), 1u);
  EXPECT_EQ(d->Dispositivos[0].ID, "USB\\VID_1234&PID_5678\\A");
  EXPECT_TRUE(a.esperar([&](const Estado &) { return a.cfg->Atual().credencial == "novo"; }));

  ASSERT_FALSE(a.agente->Conectar("n1", "d1"));
  auto m = lerTipo(*c, "conectar");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->No, "n1");
  EXPECT_EQ(m->Dispositivo, "d1");
  ASSERT_FALSE(a.agente->NovoCodigo());
  EXPECT_EQ(c->ler(), R"({"tipo":"novo_codigo"})"
                      "\n");
}

TEST_F(Sessao, BloqueadoSemTextoUsaOPadraoEEspera) {
  auto p = prazosRapidos();
  p.esperaBloqueado = 700ms;
  Ambiente a("tecnico", srv.urlWS(), "tok", p);
  a.executar();
  ASSERT_TRUE(aceitarSessao(srv, R"({"tipo":"erro","codigo":"bloqueado"})"));
  ASSERT_TRUE(a.esperar([](const Estado &e) { return e.Bloqueado; }));
  auto e = a.agente->Estado();
  EXPECT_EQ(e.Erro, TextoBloqueado);
  EXPECT_FALSE(e.PrecisaCredencial);
  ASSERT_TRUE(srv.aceitar(3s));
  auto t = srv.conexoes();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_GE(t[1] - t[0], 650ms);
}

TEST_F(Sessao, EsperasDobramAteOTetoEVoltamAUmDepoisDeSessaoLonga) {
  auto p = prazosRapidos();
  p.sessaoLonga = 400ms;
  Ambiente a("tecnico", srv.urlWS(), "tok", p);
  srv.recusarWS(503);
  a.executar();
  ASSERT_TRUE(a.esperar([&](const Estado &) { return srv.conexoes().size() >= 6; }, 10s));
  srv.recusarWS(0);
  auto t = srv.conexoes();
  const std::chrono::milliseconds esperado[] = {100ms, 200ms, 400ms, 500ms, 500ms};
  for (int i = 0; i < 5; ++i) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(t[i + 1] - t[i]);
    EXPECT_GE(gap, esperado[i] - 5ms) << i;
    EXPECT_LT(gap, esperado[i] + 150ms) << i;
  }
  EXPECT_EQ(a.agente->Estado().Erro, textoRespostaInesperada(503));

  auto c = aceitarSessao(srv, R"({"tipo":"ok"})");
  ASSERT_TRUE(c);
  ASSERT_TRUE(a.esperar([](const Estado &e) { return e.Conectado; }));
  std::this_thread::sleep_for(600ms);
  auto queda = std::chrono::steady_clock::now();
  c->derrubar();
  ASSERT_TRUE(srv.aceitar(3s));
  EXPECT_LT(srv.conexoes().back() - queda, 350ms);
}

TEST_F(Sessao, ReconectarDuranteAEsperaTentaNaHora) {
  auto p = prazosRapidos();
  p.esperaInicial = 5s;
  Ambiente a("tecnico", srv.urlWS(), "tok", p);
  srv.recusarWS(503);
  a.executar();
  ASSERT_TRUE(a.esperar([&](const Estado &e) { return !e.Erro.empty(); }));
  std::this_thread::sleep_for(100ms);
  auto antes = std::chrono::steady_clock::now();
  a.agente->Reconectar();
  ASSERT_TRUE(a.esperar([&](const Estado &) { return srv.conexoes().size() >= 2; }, 2s));
  EXPECT_LT(srv.conexoes().back() - antes, 1s);
}

// Login recusado com aparelho em uso no tempo pago: segue quando o servidor avisou (mesmo só
// no "aviso" anterior), e pelo relógio do servidor.
TEST_F(Sessao, LoginRecusadoMantemUsosNoTempoPago) {
  struct Caso {
    std::string nome;
    bool comAviso;
    std::chrono::seconds ajuste; // relógio do servidor adiantado
    bool segue;
    std::string pago; // vazio: daqui a uma hora
  } casos[] = {
      {"aviso anterior", true, 0s, true, ""},
      {"sem aviso", false, 0s, false, ""},
      {"pago no passado pelo relogio do servidor", true, 7200s, false, ""},
      // Fins absurdos: a conta com o relógio não pode estourar.
      {"pago no ano 9999", true, 0s, true, "9999-12-31T23:59:59.999999999Z"},
      {"pago no instante zero", true, 0s, false, "0001-01-01T00:00:00Z"},
      {"pago em 1650", true, 0s, false, "1650-01-01T00:00:00Z"},
  };
  for (const auto &k : casos) {
    SCOPED_TRACE(k.nome);
    Ambiente a("tecnico", srv.urlWS(), "tok");
    a.executar();
    auto c = aceitarSessao(srv, R"({"tipo":"ok"})");
    ASSERT_TRUE(c);
    std::string pago = k.pago.empty() ? agoraMais(3600s) : k.pago;
    c->escrever(
        R"({"tipo":"estado","agora":")" + agoraMais(k.ajuste) +
        R"(","nos":[{"id":"c1","nome":"C","papel":"cliente","modo":"app","online":true,"ultimo_contato":"0001-01-01T00:00:00Z","dispositivos":[{"id":"d1","nome":"","descricao":"","classe":"","vid":"","pid":"","driver":"","bloqueado":false,"em_uso_por":")" +
        a.cfg->ID + R"(","pago_ate":")" + pago + R"("}]}]})");
    c->escrever(R"({"tipo":"sessao","sessao":"s1","no":"c1","dispositivo":"d1"})");
    ASSERT_TRUE(a.esperar([&](const Estado &) { return a.agente->SessoesAtivas() == 1; }));
    if (k.comAviso)
      c->escrever(R"({"tipo":"aviso","texto":"Seus aparelhos seguem até o fim do tempo pago."})");
    c->escrever(R"({"tipo":"erro","codigo":"credencial_invalida","texto":"Login recusado."})");
    ASSERT_TRUE(a.esperar([](const Estado &e) { return e.PrecisaCredencial; }));
    auto e = a.agente->Estado();
    EXPECT_EQ(e.Erro, "Login recusado.");
    EXPECT_EQ(e.UsoAte.has_value(), k.segue);
    if (k.segue) {
      EXPECT_EQ(e.UsoAte->texto(), pago);
    }
  }
}

// Uma queda curta mantém as sessões de aparelho; uma que dura a tolerância as encerra.
TEST_F(Sessao, ToleranciaDepoisDaQueda) {
  auto p = prazosRapidos();
  p.graca = 800ms;
  Ambiente a("cliente", srv.urlWS(), "CODIGO123", p);
  a.executar();
  auto c = aceitarSessao(srv, R"({"tipo":"ok"})");
  ASSERT_TRUE(c);
  c->escrever(R"({"tipo":"compartilhar","sessao":"s1","dispositivo":)" + SerialJson +
              R"(,"tecnico":"t1"})");
  ASSERT_TRUE(a.esperar([&](const Estado &) { return a.agente->SessoesAtivas() == 1; }));

  // O servidor ainda lista a sessão na volta: nada muda.
  c->derrubar();
  ASSERT_TRUE(aceitarSessao(srv, R"({"tipo":"ok","sessoes":["s1"]})"));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(a.agente->SessoesAtivas(), 1);

  srv.recusarWS(503);
  int antes = a.pushes;
  auto queda = std::chrono::steady_clock::now();
  a.agente->Reconectar(); // a sessão cai e o servidor passa a recusar
  ASSERT_TRUE(a.esperar([&](const Estado &) { return a.agente->SessoesAtivas() == 0; }, 4s));
  EXPECT_GE(std::chrono::steady_clock::now() - queda, 750ms);
  EXPECT_GT(a.pushes, antes);
}

// O programa dá 200 ms ao agente para parar: uma discagem presa num servidor que aceita o TCP
// e nunca responde não pode segurar o laço até o prazo dela.
TEST_F(Sessao, PararDuranteDiscagemPresa) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor mudo(
      ioc, {boost::asio::ip::make_address("127.0.0.1"), 0}); // escuta e nunca aceita
  auto p = prazosRapidos();
  p.discar = 10s;
  Ambiente a("tecnico", "wss://127.0.0.1:" + std::to_string(mudo.local_endpoint().port()) + "/ws",
             "tok", p);
  a.executar();
  std::this_thread::sleep_for(300ms);
  auto inicio = std::chrono::steady_clock::now();
  a.laco.request_stop();
  a.laco.join();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 200ms);
}

TEST_F(Sessao, MensagemInvalidaFecha1007EParadaFecha1000) {
  Ambiente a("tecnico", srv.urlWS(), "tok");
  a.executar();
  // Já na primeira resposta, e com um campo de tipo errado, que também não decodifica.
  for (std::string resposta : {"isto nao e json", R"({"tipo":"ok","canal":"1"})"}) {
    auto c = aceitarSessao(srv, resposta);
    ASSERT_TRUE(c) << resposta;
    EXPECT_EQ(c->codigoRecebido(), 1007) << resposta;
    EXPECT_TRUE(
        a.esperar([](const Estado &e) { return e.Erro == "O servidor não respondeu a tempo."; }));
  }
  auto c = aceitarSessao(srv, R"({"tipo":"ok"})");
  ASSERT_TRUE(c);
  c->escrever("isto nao e json");
  EXPECT_EQ(c->codigoRecebido(), 1007);
  auto c2 = aceitarSessao(srv, R"({"tipo":"ok"})");
  ASSERT_TRUE(c2);
  ASSERT_TRUE(a.esperar([](const Estado &e) { return e.Conectado; }));
  a.laco.request_stop();
  EXPECT_EQ(c2->codigoRecebido(), 1000);
  a.laco.join();
}

// Varredura com a sessão no ar: o servidor recebe cada mudança da lista.
TEST_F(Sessao, VarreduraMandaMudancas) {
  Ambiente a("cliente", srv.urlWS(), "CODIGO123");
  a.definirLista({aparelho("M", "Mouse"), aparelho(Serial, "eNtRaDa"), aparelho("P", "Ports")});
  a.executar();
  auto c = aceitarSessao(srv, R"({"tipo":"ok"})");
  ASSERT_TRUE(c);
  auto d = lerTipo(*c, "dispositivos");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Dispositivos.size(), 3u);
  EXPECT_TRUE(d->Dispositivos[0].Bloqueado);
  EXPECT_TRUE(d->Dispositivos[1].Bloqueado);
  EXPECT_FALSE(d->Dispositivos[2].Bloqueado);

  ASSERT_FALSE(a.agente->Bloquear("M", false));
  d = lerTipo(*c, "dispositivos", 1s);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Dispositivos[0].Bloqueado);

  // Aparelho em compartilhamento que o sistema deixa de listar continua, no fim.
  c->escrever(R"({"tipo":"compartilhar","sessao":"s1","dispositivo":)" + SerialJson +
              R"(,"tecnico":"t1"})");
  ASSERT_TRUE(a.esperar([&](const Estado &) { return a.agente->SessoesAtivas() == 1; }));
  a.definirLista({aparelho("P", "Ports"), aparelho("M", "Mouse")});
  d = lerTipo(*c, "dispositivos");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Dispositivos.size(), 3u);
  EXPECT_EQ(d->Dispositivos[2].ID, Serial);

  // Erro de enumeração: nada muda e nada é mandado.
  a.definirLista({}, true);
  EXPECT_FALSE(c->ler(300ms));
  EXPECT_EQ(a.agente->Estado().Nos[0].Dispositivos->size(), 3u);
  a.definirLista({aparelho("P", "Ports"), aparelho("M", "Mouse")});

  // O último aparelho sai: a mensagem vai sem a chave.
  c->escrever(R"({"tipo":"parar","sessao":"s1","no":")" + a.cfg->ID + R"(","dispositivo":)" +
              SerialJson + "}");
  ASSERT_TRUE(a.esperar([&](const Estado &) { return a.agente->SessoesAtivas() == 0; }));
  d = lerTipo(*c, "dispositivos");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Dispositivos.size(), 2u);
  a.definirLista({});
  EXPECT_EQ(c->ler(), R"({"tipo":"dispositivos"})"
                      "\n");
  // Sem aparelhos antes e depois: a varredura forçada não manda nada.
  ASSERT_FALSE(a.agente->Bloquear("X", true));
  EXPECT_FALSE(c->ler(300ms));
}

// Resposta ao hello depois de uma queda, com uma sessão local s1: o que o servidor não lista
// para; o que ele lista segue sem mensagem; o que só ele conhece recebe "desconectar".
TEST_F(Sessao, ReconciliacaoNaRespostaAoOla) {
  struct Caso {
    std::string nome, papel, resposta;
    int ativas;              // sessões locais depois
    std::string desconectar; // mensagem esperada; vazio: nenhuma
  } casos[] = {
      {"sem sessoes: o compartilhamento para", "cliente", R"({"tipo":"ok"})", 0, ""},
      {"sem sessoes: o uso para", "tecnico", R"({"tipo":"ok"})", 0, ""},
      {"lista a sessao local", "cliente", R"({"tipo":"ok","sessoes":["s1"]})", 1, ""},
      {"lista uma sessao que nao existe aqui", "tecnico", R"({"tipo":"ok","sessoes":["s1","s9"]})",
       1, R"({"tipo":"desconectar","sessao":"s9"})"},
  };
  for (const auto &k : casos) {
    SCOPED_TRACE(k.nome);
    Ambiente a(k.papel, srv.urlWS(), "CODIGO123");
    a.executar();
    auto c = aceitarSessao(srv, R"({"tipo":"ok"})");
    ASSERT_TRUE(c);
    if (k.papel == "cliente")
      c->escrever(R"({"tipo":"compartilhar","sessao":"s1","dispositivo":)" + SerialJson +
                  R"(,"tecnico":"t1"})");
    else // o attach falha (/bin/false), mas o uso fica até o fim da sessão
      c->escrever(R"({"tipo":"sessao","sessao":"s1","no":"c1","dispositivo":"d1"})");
    ASSERT_TRUE(a.esperar([&](const Estado &) { return a.agente->SessoesAtivas() == 1; }));

    c->derrubar();
    auto c2 = aceitarSessao(srv, k.resposta);
    ASSERT_TRUE(c2);
    std::optional<std::string> recebida;
    while (auto t = c2->ler(1s))
      if (t->find("desconectar") != std::string::npos)
        recebida = *t;
    if (k.desconectar.empty()) {
      EXPECT_FALSE(recebida) << *recebida;
    } else {
      EXPECT_EQ(recebida, k.desconectar + "\n");
    }
    EXPECT_TRUE(a.esperar([&](const Estado &) { return a.agente->SessoesAtivas() == k.ativas; }));
  }
}

// Sessão de aparelho e seus túneis: pareamento, repasse exato, queda, troca e fim.
#include <csignal>
#include <thread>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "apoio.hpp"

namespace tavrel::teste {
namespace {

// Um sentido: uma thread escreve em `de` enquanto esta lê em `para`, mensagem por mensagem.
void conferirSentido(ClienteWS &de, ClienteWS &para, const std::vector<std::size_t> &tamanhos) {
  std::vector<std::string> msgs;
  for (auto t : tamanhos)
    msgs.push_back(aleatorio(t));
  std::thread escritor([&] {
    for (auto &m : msgs)
      de.enviarBinario(m);
  });
  for (auto &m : msgs) {
    auto r = para.receberBinario(20s);
    EXPECT_TRUE(r && r->size() == m.size() && *r == m) << "mensagem de " << m.size() << " bytes";
    if (!r)
      break;
  }
  escritor.join();
}

// Os dois sentidos, um de cada vez (mensagens grandes) e depois ao mesmo tempo (pequenas).
void conferirRepasse(ClienteWS &a, ClienteWS &b, const std::vector<std::size_t> &tamanhos) {
  conferirSentido(a, b, tamanhos);
  conferirSentido(b, a, tamanhos);
  // Ao mesmo tempo: cada cliente fica numa thread só (escreve tudo, depois lê tudo).
  auto lado = [](ClienteWS &eu, std::vector<std::string> &mando, std::vector<std::string> &espero) {
    for (auto &m : mando)
      eu.enviarBinario(m);
    for (auto &m : espero) {
      auto r = eu.receberBinario(20s);
      EXPECT_TRUE(r && *r == m);
      if (!r)
        break;
    }
  };
  std::vector<std::string> ab, ba;
  for (int i = 0; i < 8; ++i) {
    ab.push_back(aleatorio(13 + i * 4000));
    ba.push_back(aleatorio(32781 - i));
  }
  std::thread t([&] { lado(a, ab, ba); });
  lado(b, ba, ab);
  t.join();
}

struct Par {
  std::unique_ptr<ClienteWS> tec, dono;
};

// O técnico disca primeiro; o cliente recebe "tunel" e disca o mesmo canal.
Par abrirTunel(ServidorTeste &s, Cenario &c, const std::string &sessao, int canal) {
  Par p;
  p.tec = std::make_unique<ClienteWS>(s.porta(), s.tls(), c.urlTunel(sessao, canal, "tecnico"));
  EXPECT_TRUE(p.tec->conectado());
  auto t = c.cli.ws->esperar("tunel");
  EXPECT_TRUE(t);
  if (t) {
    EXPECT_EQ(t->Sessao, sessao);
    EXPECT_EQ(t->Canal, canal);
  }
  p.dono = std::make_unique<ClienteWS>(s.porta(), s.tls(), c.urlTunel(sessao, canal, "dono"));
  EXPECT_TRUE(p.dono->conectado());
  return p;
}

const std::vector<std::size_t> Tamanhos = {13, 1, 32781, 0, 100000, 3 * 1024 * 1024 + 7};

TEST(Tunel, SessaoTunelRepasseQuedaETroca) {
  ServidorTeste s;
  auto c = Cenario::montar(s);
  auto sessao = c.conectar();
  ASSERT_FALSE(sessao.empty());
  // O aparelho aparece em uso, com o tempo pago.
  bool marcado = false;
  for (int i = 0; i < 10 && !marcado; ++i) {
    auto e = c.tec.ws->esperar("estado");
    ASSERT_TRUE(e);
    for (auto &n : e->Nos)
      if (n.ID == c.cli.id && n.Dispositivos)
        for (auto &d : *n.Dispositivos)
          marcado = d.EmUsoPor == c.tec.id && d.EmUsoPorNome == "Bancada" && d.PagoAte;
  }
  EXPECT_TRUE(marcado);

  auto p = abrirTunel(s, c, sessao, 1);
  conferirRepasse(*p.tec, *p.dono, Tamanhos);
  // Um segundo canal da mesma sessão é independente.
  auto p2 = abrirTunel(s, c, sessao, 2);
  conferirRepasse(*p2.dono, *p2.tec, {5, 70000});

  // Um lado cai: o servidor fecha o outro; os dois rediscam e voltam a repassar.
  p.tec->fechar();
  EXPECT_TRUE(p.dono->fechamento());
  p = abrirTunel(s, c, sessao, 1);
  conferirRepasse(*p.tec, *p.dono, {32781, 9});

  // Uma conexão nova do mesmo lado substitui a antiga, e o par antigo cai inteiro.
  auto novoDono = std::make_unique<ClienteWS>(s.porta(), false, c.urlTunel(sessao, 1, "dono"));
  ASSERT_TRUE(novoDono->conectado());
  EXPECT_TRUE(p.dono->fechamento());
  EXPECT_TRUE(p.tec->fechamento());
  auto novoTec = std::make_unique<ClienteWS>(s.porta(), false, c.urlTunel(sessao, 1, "tecnico"));
  ASSERT_TRUE(novoTec->conectado());
  conferirRepasse(*novoTec, *novoDono, {100, 32781});
  // O canal 2 não foi afetado.
  conferirRepasse(*p2.tec, *p2.dono, {3});

  // Reconexão do técnico: a resposta ao "ola" lista a sessão.
  c.tec.ws->fechar();
  auto volta = Agente::abrir(s, "tecnico", c.tec.id, "Bancada", c.conta.token);
  ASSERT_TRUE(volta.aceito());
  EXPECT_EQ(volta.resposta->Sessoes, std::vector<std::string>{sessao});
  c.tec = std::move(volta);

  // Fim pela sessão: "parar" aos dois lados, túneis fechados, novos túneis recusados.
  Mensagem d;
  d.Tipo = "desconectar";
  d.No = c.cli.id;
  d.Dispositivo = c.aparelho;
  c.tec.ws->enviar(d);
  for (auto *ws : {c.tec.ws.get(), c.cli.ws.get()}) {
    auto par = ws->esperar("parar");
    ASSERT_TRUE(par);
    EXPECT_EQ(par->Sessao, sessao);
    EXPECT_EQ(par->No, c.cli.id);
    EXPECT_EQ(par->Dispositivo, c.aparelho);
  }
  EXPECT_TRUE(novoTec->fechamento());
  EXPECT_TRUE(p2.dono->fechamento());
  ClienteWS tarde(s.porta(), false, c.urlTunel(sessao, 1, "tecnico"));
  EXPECT_FALSE(tarde.conectado());
  EXPECT_EQ(tarde.status(), 404);
  auto semSessao = Agente::abrir(s, "tecnico", c.tec.id, "Bancada", c.conta.token);
  EXPECT_TRUE(semSessao.resposta && semSessao.resposta->Sessoes.empty());
}

TEST(Tunel, LadoSozinhoEsperaPrazoLimitado) {
  ServidorTeste s({"--espera-tunel", "1"});
  auto c = Cenario::montar(s);
  auto sessao = c.conectar();
  ClienteWS so(s.porta(), false, c.urlTunel(sessao, 1, "dono"));
  ASSERT_TRUE(so.conectado());
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_TRUE(so.fechamento(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 4s);
}

// Com tráfego o túnel passa do tempo ocioso; mudo (ninguém lê, os pings ficam sem resposta),
// cai logo depois dele, nos dois lados.
TEST(Tunel, TunelMudoCaiPorOciosidade) {
  ServidorTeste s({"--ocioso", "2"});
  auto c = Cenario::montar(s);
  auto sessao = c.conectar();
  auto p = abrirTunel(s, c, sessao, 1);
  for (int i = 0; i < 6; ++i) {
    conferirSentido(*p.tec, *p.dono, {5});
    conferirSentido(*p.dono, *p.tec, {7});
    std::this_thread::sleep_for(500ms);
  }
  const auto inicio = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(p.dono->fechamento(5s));
  EXPECT_TRUE(p.tec->fechamento(1s));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 6s);
}

TEST(Tunel, SessaoSobreviveAoReinicioDoServidor) {
  ServidorTeste s;
  auto c = Cenario::montar(s);
  auto sessao = c.conectar();
  s.reiniciar();
  // Os dois voltam e recebem a sessão na resposta ao "ola"; os túneis voltam a funcionar.
  auto tec = Agente::abrir(s, "tecnico", c.tec.id, "Bancada", c.conta.token);
  auto cli = Agente::abrir(s, "cliente", c.cli.id, "Caixa", c.cli.resposta->Token);
  ASSERT_TRUE(tec.aceito() && cli.aceito());
  EXPECT_EQ(tec.resposta->Sessoes, std::vector<std::string>{sessao});
  EXPECT_EQ(cli.resposta->Sessoes, std::vector<std::string>{sessao});
  c.tec = std::move(tec);
  c.cli = std::move(cli);
  auto p = abrirTunel(s, c, sessao, 1);
  conferirRepasse(*p.tec, *p.dono, {32781});
}

// Parada: a instância sai da roda (/saude), as sessões de controle fecham com 1012 na hora, o
// túnel aberto segue repassando e o processo sai limpo quando ele acaba ou no limite --drenar.
TEST(Tunel, ParadaFechaOControleEDrenaOsTuneisAteOLimite) {
  for (bool tunelAcaba : {true, false}) {
    ServidorTeste s({"--drenar", tunelAcaba ? "30" : "1"});
    auto saude = pedirHTTP(s.porta(), false, "GET", "/saude");
    EXPECT_EQ(saude.status, 200);
    EXPECT_EQ(saude.corpo, "ok\n");
    auto c = Cenario::montar(s);
    auto sessao = c.conectar();
    auto p = abrirTunel(s, c, sessao, 1);
    const auto inicio = std::chrono::steady_clock::now();
    s.sinalizar(SIGTERM);
    EXPECT_EQ(c.tec.ws->fechamento(3s), 1012);
    EXPECT_EQ(c.cli.ws->fechamento(3s), 1012);
    EXPECT_EQ(pedirHTTP(s.porta(), false, "GET", "/saude").status, 0); // ninguém escuta
    conferirSentido(*p.tec, *p.dono, {13, 32781});
    conferirSentido(*p.dono, *p.tec, {7});
    EXPECT_TRUE(s.vivo());
    if (tunelAcaba)
      p.tec->fechar();
    auto st = s.saida(6s);
    ASSERT_TRUE(st) << "o servidor nao saiu";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 4s);
  }
}

// Um upgrade de túnel mal feito é recusado com o motivo, com e sem TLS; o canal segue livre.
TEST(Tunel, UpgradeMalFeitoRecusado) {
  for (bool tls : {false, true}) {
    ServidorTeste s({}, tls);
    auto c = Cenario::montar(s);
    auto sessao = c.conectar();
    auto pedir = [&](const std::string &chave, const std::string &versao) {
      return pedirHTTP(s.porta(), tls, "GET", c.urlTunel(sessao, 1, "dono"),
                       {{"Upgrade", "websocket"},
                        {"Connection", "Upgrade"},
                        {"Sec-WebSocket-Key", chave},
                        {"Sec-WebSocket-Version", versao}});
    };
    auto r = pedir("dGhlIHNhbXBsZSBub25jZQ==", "12");
    EXPECT_EQ(r.status, 426) << tls;
    EXPECT_EQ(r.corpo, "Unsupported Sec-WebSocket-Version") << tls;
    r = pedir("curta", "13");
    EXPECT_EQ(r.status, 400) << tls;
    EXPECT_EQ(r.corpo, "Invalid Sec-WebSocket-Key") << tls;
    auto p = abrirTunel(s, c, sessao, 1);
    conferirSentido(*p.tec, *p.dono, {32781});
  }
}

TEST(Tunel, FluxoSobreTLS) {
  ServidorTeste s({}, true);
  auto c = Cenario::montar(s);
  auto sessao = c.conectar();
  auto p = abrirTunel(s, c, sessao, 1);
  conferirRepasse(*p.tec, *p.dono, {13, 32781, 1 << 20});
  p.dono->fechar();
  EXPECT_TRUE(p.tec->fechamento());
  // Falha do cliente: a sessão acaba e o técnico recebe um aviso com o motivo.
  Mensagem f;
  f.Tipo = "falha";
  f.Sessao = sessao;
  f.Texto = "aparelho sumiu";
  c.cli.ws->enviar(f);
  auto a = c.tec.ws->esperar("aviso");
  ASSERT_TRUE(a);
  EXPECT_NE(a->Texto.find("aparelho sumiu"), std::string::npos);
  EXPECT_TRUE(c.tec.ws->esperar("parar"));
  EXPECT_TRUE(c.cli.ws->esperar("parar"));
}

} // namespace
} // namespace tavrel::teste

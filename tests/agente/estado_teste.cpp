// Composição do estado, mensagens tratadas, comandos sem sessão e latências.
#include <gtest/gtest.h>

#include "agente/compartilhamento.hpp"
#include "agente/uso.hpp"
#include "retomavel/memoria.hpp"
#include "usbdk/simulado.hpp"

#include "ambiente.hpp"
#include "servicos_falsos.hpp"

using namespace tavrel;
using namespace tavrel::agente;
using namespace teste;
using protocolo::Json;
using protocolo::Mensagem;

namespace {

// Dereferences the decoded result directly, so the literal passed in must be a valid message.
Mensagem ler(const std::string &json) { return *protocolo::decodificar<Mensagem>(json); }

// Gives now plus s as protocol text; a negative s gives a moment in the past. The cast brings the
// system clock's own tick to the nanoseconds that Tempo is built from.
std::string daqui(std::chrono::seconds s) {
  return protocolo::Tempo(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now() + s))
      .texto();
}

} // namespace

TEST(Estado, EstePCPrimeiroQuandoOServidorNaoOLista) {
  Ambiente a("cliente", "wss://x/ws", "");
  auto e = a.agente->Estado();
  // No message has arrived yet, so this entry is built from the local configuration alone.
  ASSERT_EQ(e.Nos.size(), 1u);
  EXPECT_EQ(e.Nos[0].ID, a.cfg->ID);
  EXPECT_FALSE(e.Nos[0].Dispositivos); // antes da primeira varredura
  EXPECT_FALSE(e.Nos[0].Online);

  a.definirLista({{"A", "a", "", "Ports", "", "", ""}});
  // Runs a scan by hand; from here on Dispositivos holds a list instead of being absent.
  AcessoTeste::varrer(*a.agente);
  AcessoTeste::tratar(
      *a.agente, ler(R"({"tipo":"estado","nos":[{"id":"outro","nome":"O","papel":"cliente"}]})"));
  e = a.agente->Estado();
  ASSERT_EQ(e.Nos.size(), 2u);
  EXPECT_EQ(e.Nos[0].ID, a.cfg->ID);
  EXPECT_EQ(e.Nos[0].Papel, "cliente");
  EXPECT_EQ(e.Nos[0].Modo, "app");
  ASSERT_EQ(e.Nos[0].Dispositivos->size(), 1u);
  EXPECT_EQ(e.Nos[1].ID, "outro");
  EXPECT_EQ(e.MeuID, a.cfg->ID);
  EXPECT_EQ(e.Servidor, "wss://x/ws");
}

// Shows how the two sources merge for this PC. The local scan decides which devices exist and what
// they are called, and the server adds who is using them. So "velho" becomes "a", "Z" disappears
// and "B" appears, while the node keeps its third place in the server's list.
TEST(Estado, EstePCListadoPeloServidorUsaOsAparelhosLocais) {
  Ambiente a("cliente", "wss://x/ws", "");
  a.definirLista({{"A", "a", "", "Ports", "", "", ""}, {"B", "b", "", "Ports", "", "", ""}});
  AcessoTeste::varrer(*a.agente);
  std::string eu = a.cfg->ID;
  AcessoTeste::tratar(
      *a.agente,
      ler(R"({"tipo":"estado","nos":[{"id":"n1"},{"id":"n2"},{"id":")" + eu +
          R"(","online":true,"dispositivos":[{"id":"A","nome":"velho","em_uso_por":"t9","em_uso_por_nome":"Tec","pago_ate":")" +
          daqui(3600s) + R"("},{"id":"Z","nome":"so no servidor"}]}]})"));
  auto e = a.agente->Estado();
  ASSERT_EQ(e.Nos.size(), 3u);
  const auto &meu = e.Nos[2];
  EXPECT_EQ(meu.ID, eu);
  EXPECT_FALSE(meu.Online); // segue o conectado, não o servidor
  ASSERT_EQ(meu.Dispositivos->size(), 2u);
  const auto &d = (*meu.Dispositivos)[0];
  EXPECT_EQ(d.Nome, "a");
  EXPECT_EQ(d.EmUsoPor, "t9");
  EXPECT_EQ(d.EmUsoPorNome, "Tec");
  // The message carried a pago_ate one hour ahead, but that field is not taken over into the local
  // device.
  EXPECT_FALSE(d.PagoAte);
  EXPECT_EQ((*meu.Dispositivos)[1].ID, "B");
}

TEST(Estado, JSONDaFoto) {
  Ambiente a("tecnico", "wss://x/ws", "");
  Json j = a.agente->Estado();
  std::vector<std::string> chaves;
  for (auto &[k, v] : j.items())
    chaves.push_back(k);
  // Compares order as well as names, so a key that is added, dropped or moved fails here.
  EXPECT_EQ(chaves,
            (std::vector<std::string>{"conectado", "erro", "precisa_credencial", "conta", "aviso",
                                      "aviso_num", "meu_id", "meu_nome", "papel", "servidor", "nos",
                                      "latencias", "saldo", "ajuste_relogio_ms", "bloqueado"}));
  // Values that are not there yet are written as null and their keys stay in the object.
  EXPECT_TRUE(j["conta"].is_null());
  EXPECT_TRUE(j["latencias"].is_null());
  EXPECT_TRUE(j["saldo"].is_null());
  // Before the first scan the list is null, which a reader can tell apart from an empty list.
  EXPECT_TRUE(j["nos"][0]["dispositivos"].is_null());
}

TEST(Estado, MensagensTratadas) {
  Ambiente a("tecnico", "wss://x/ws", "tok");
  auto &ag = *a.agente;

  AcessoTeste::tratar(ag, ler(R"({"tipo":"estado","agora":")" + daqui(10s) + R"("})"));
  auto ajuste = ag.Estado().AjusteRelogioMs;
  // A server clock 10 s ahead gives +10000 ms. The 1000 ms tolerance absorbs the time between
  // formatting the message and handling it.
  EXPECT_NEAR(ajuste, 10000, 1000);
  AcessoTeste::tratar(ag, ler(R"({"tipo":"estado"})"));
  // A message without "agora" leaves the earlier adjustment as it was.
  EXPECT_EQ(ag.Estado().AjusteRelogioMs, ajuste);
  // Relógio absurdo do servidor (a conta em nanossegundos estouraria): vale como ausente.
  for (std::string agora : {"0001-01-01T00:00:00Z", "1600-06-01T12:00:00Z", "1700-01-01T00:00:00Z",
                            "2262-04-12T00:00:00Z", "9999-12-31T23:59:59.999999999Z"}) {
    // Signed 64-bit nanoseconds span about 292 years on each side of 1970. The year 1700 fits by
    // itself, but its distance to today, over 320 years, does not; 2262-04-12 lies minutes past
    // the upper end.
    AcessoTeste::tratar(ag, ler(R"({"tipo":"estado","agora":")" + agora + R"("})"));
    EXPECT_EQ(ag.Estado().AjusteRelogioMs, ajuste) << agora;
  }
  // Longe, mas dentro do aceito: vira ajuste, e um "agora" atrasado dá ajuste negativo.
  AcessoTeste::tratar(ag, ler(R"({"tipo":"estado","agora":")" +
                              daqui(std::chrono::hours(24 * 365 * 50)) + R"("})"));
  // 50 years of 365 days are 1,576,800,000,000 ms; the LL suffix keeps the product in 64 bits.
  EXPECT_NEAR(ag.Estado().AjusteRelogioMs, 50LL * 365 * 24 * 3600 * 1000, 1000);
  AcessoTeste::tratar(ag, ler(R"({"tipo":"estado","agora":")" + daqui(-90s) + R"("})"));
  EXPECT_NEAR(ag.Estado().AjusteRelogioMs, -90000, 1000);

  // "conta": sem conta anterior ou com o mesmo código, só empurra o estado.
  int pushes = a.pushes;
  AcessoTeste::tratar(ag, ler(R"({"tipo":"conta","conta":{"email":"e","codigo_cliente":"A"}})"));
  AcessoTeste::tratar(ag, ler(R"({"tipo":"conta","conta":{"email":"e","codigo_cliente":"A"}})"));
  EXPECT_EQ(ag.Estado().AvisoNum, 0);
  // Both messages push the state and neither raises a notice: the first had no account before it,
  // the second repeats code A.
  EXPECT_EQ(a.pushes, pushes + 2);
  // The code goes from A to B, and only such a change raises the notice.
  AcessoTeste::tratar(ag, ler(R"({"tipo":"conta","conta":{"email":"e","codigo_cliente":"B"}})"));
  EXPECT_EQ(ag.Estado().AvisoNum, 1);
  EXPECT_EQ(ag.Estado().Aviso, "Código de atendimento usado ou trocado. Novo código: B");

  // Dois avisos iguais contam duas vezes.
  AcessoTeste::tratar(ag, ler(R"({"tipo":"aviso","texto":"oi"})"));
  AcessoTeste::tratar(ag, ler(R"({"tipo":"erro","texto":"oi"})"));
  // One notice from the code change plus two here; "aviso" and "erro" feed the same counter, and
  // equal text is not merged.
  EXPECT_EQ(ag.Estado().AvisoNum, 3);

  AcessoTeste::tratar(ag,
                      ler(R"({"tipo":"saldo","saldo":{"cobra":true,"conexoes":2,"aparelhos":1}})"));
  EXPECT_EQ(ag.Estado().Saldo->Conexoes, 2);
  // A "saldo" message without its payload clears the stored balance.
  AcessoTeste::tratar(ag, ler(R"({"tipo":"saldo"})"));
  EXPECT_FALSE(ag.Estado().Saldo);

  // "encerrar" não vale para o técnico.
  AcessoTeste::tratar(ag, ler(R"({"tipo":"encerrar","texto":"fim"})"));
  // The client variant of this command takes effect in the background, so a short wait gives an
  // unwanted sign-out time to show before the credential is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.cfg->Atual().credencial, "tok");
  EXPECT_EQ(ag.Estado().AvisoNum, 3);
}

TEST(Estado, ClienteEncerradoPeloTecnicoEsqueceOCodigo) {
  Ambiente a("cliente", "wss://x/ws", "CODIGO12");
  AcessoTeste::tratar(*a.agente,
                      ler(R"({"tipo":"encerrar","texto":"O técnico encerrou o atendimento."})"));
  // The notice and the cleared credential need not appear at the same moment, so the wait asks for
  // both together.
  EXPECT_TRUE(a.esperar([&](const Estado &e) {
    return e.Aviso == "O técnico encerrou o atendimento." && a.cfg->Atual().credencial.empty();
  }));
}

TEST(Estado, ComandosSemSessaoECodigo) {
  Ambiente a("cliente", "wss://x/ws", "");
  EXPECT_EQ(a.agente->Conectar("n", "d").texto(), textoSemConexao());
  EXPECT_EQ(a.agente->NovoCodigo().texto(), textoSemConexao());

  // Trimming leaves the seven characters "abc1234", which are refused, and the stored credential
  // stays untouched.
  EXPECT_EQ(a.agente->DefinirCodigo(" abc1234 ").texto(),
            "Digite o código de atendimento que o técnico passou.");
  EXPECT_EQ(a.cfg->Atual().credencial, "");
  // Eight characters after trimming are accepted and stored in upper case.
  EXPECT_FALSE(a.agente->DefinirCodigo("\t abcd1234  "));
  EXPECT_EQ(a.cfg->Atual().credencial, "ABCD1234");
  // Colado de uma mensagem: espaço sem quebra e de largura fixa nas pontas.
  EXPECT_FALSE(a.agente->DefinirCodigo("\u00A0wxyz5678\u00A0\u202F"));
  EXPECT_EQ(a.cfg->Atual().credencial, "WXYZ5678");
  EXPECT_EQ(a.agente->DefinirCodigo("\u3000abc1234\u00A0").texto(),
            "Digite o código de atendimento que o técnico passou.");
  // A refused code does not overwrite the one accepted before it.
  EXPECT_EQ(a.cfg->Atual().credencial, "WXYZ5678");

  FilaEnvio f;
  for (std::size_t i = 0; i < FilaEnvio::Capacidade; ++i)
    EXPECT_TRUE(f.colocar({.Tipo = "x"}));
  // A full queue refuses the message at once; it neither waits for room nor drops an older one to
  // make some.
  EXPECT_FALSE(f.colocar({.Tipo = "x"}));
  f.fechar();
  // The queue still holds Capacidade messages, yet after fechar nothing comes out. The default
  // stop token can never be triggered, so it is the closing that ends the call.
  EXPECT_FALSE(f.tirar({}));
}

TEST(Estado, LatenciaMs) {
  struct Caso {
    std::vector<Duracao> medidas;
    // No value means not measured, which differs from a measured latency that rounds to 0.
    std::optional<std::int64_t> ms;
  } casos[] = {
      {{}, std::nullopt},
      {{Duracao::zero()}, std::nullopt},
      {{400us}, 0},
      {{30ms, 80ms}, 80},
      {{std::chrono::microseconds(12500)}, 13},
      {{std::chrono::microseconds(12499)}, 12},
  };
  // The largest measurement is rounded to the nearest millisecond: 30 and 80 ms give 80, 12500 us
  // gives 13, 12499 us gives 12. A zero duration counts as not measured, while 400 us is a real
  // measurement that yields 0.
  for (const auto &c : casos)
    EXPECT_EQ(latenciaMs(c.medidas), c.ms);
}

// A maior medida de cada sessão; quem não tem medida fica de fora; a chave repetida fica com a
// última sessão.
TEST(Estado, MapaLatencias) {
  EXPECT_TRUE(mapaLatencias({}).empty());
  // A session whose only measurement is zero, such as c2|d1, is left out just like one with an
  // empty list.
  auto m = mapaLatencias({{"c1|d1", {30ms, 80ms}},
                          {"c1|d2", {}},
                          {"c2|d1", {Duracao::zero()}},
                          {"eu|x", {std::chrono::microseconds(12500)}},
                          {"c3|d", {5ms}},
                          {"c3|d", {7ms}}});
  EXPECT_EQ(m, (MapaLatencias{{"c1|d1", 80}, {"eu|x", 13}, {"c3|d", 7}}));
}

TEST(Estado, Latencias) {
  Ambiente a("tecnico", "wss://x/ws", "");
  auto &ag = *a.agente;
  int pushes = a.pushes;
  AcessoTeste::coletarLatencias(ag);
  EXPECT_EQ(a.pushes, pushes); // sem sessões, nada muda
  EXPECT_FALSE(ag.Estado().Latencias);

  // Um compartilhamento (aparelho simulado) com um túnel em memória cujo outro lado responde
  // 15 ms depois, e um uso ainda sem túnel, sem medida.
  ServicosFalsos servicos;
  retomavel::Tempos t;
  t.tique = 20ms;
  // The far end of the tunnel. It is created outside discar, so every dial connects to this same
  // flow.
  auto outro = retomavel::Fluxo::Novo(60s, t);
  // Each dial makes a new in-memory pair: end a is returned as the transport, end b is delayed and
  // joined to the far end in a task, so that discar can return without waiting. The task holds its
  // own shared pointers, which keep both objects alive after this lambda ends.
  servicos.discar = [&](const std::string &, std::int64_t,
                        const std::string &) -> Resultado<std::shared_ptr<retomavel::Transporte>> {
    auto par = retomavel::criarParMemoria();
    par.b->Atrasar(15ms);
    servicos.tarefas.rodar([outro, b = par.b](std::stop_token) { (void)outro->Conectar(b); });
    return std::shared_ptr<retomavel::Transporte>(par.a);
  };
  Dispositivo d;
  d.ID = usbdk::simulado::IdSerial;
  auto c = Compartilhamento::Novo(servicos, "s3", d);
  c->iniciar({});
  // The device has to be captured before atender is started.
  ASSERT_TRUE(c->capturado(5s));
  // Served in a task so that this thread is free to poll the measurements.
  servicos.tarefas.rodar([c](std::stop_token) { c->atender(1); });
  ASSERT_TRUE(ate(
      [&] {
        auto m = c->latencias();
        // Early readings can be missing or zero, and the collection would skip them; wait for a
        // positive one first.
        return !m.empty() && m[0] > Duracao::zero();
      },
      10s));
  AcessoTeste::guardar(ag, "s1", Uso::Novo(servicos, "s1", "c1", "d1", {}));
  AcessoTeste::guardar(ag, "s3", c);
  AcessoTeste::coletarLatencias(ag);
  auto l = ag.Estado().Latencias;
  ASSERT_TRUE(l);
  // Two sessions are stored, but the one without a tunnel adds no key.
  EXPECT_EQ(l->size(), 1u);
  // A share is keyed by this PC's ID and the device ID. The bound of 10 leaves some margin under
  // the 15 ms delay.
  EXPECT_GE(l->at(a.cfg->ID + "|" + d.ID), 10);
  EXPECT_GT(a.pushes, pushes);

  ag.PararTudo();
  // The map is replaced only by a collection, so one more is run after the sessions stop.
  AcessoTeste::coletarLatencias(ag);
  l = ag.Estado().Latencias;
  // Once filled, the map becomes empty and not absent: the JSON shows {} here, where a state that
  // never had latencies shows null.
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
  EXPECT_EQ(Json(ag.Estado())["latencias"].dump(), "{}");
  outro->Close();
}

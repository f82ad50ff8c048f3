#include <gtest/gtest.h>

#include <thread>

#include "auxiliares.hpp"

namespace tavrel::retomavel::teste {

TEST(Aperto, DoisFluxosNovosSeLigamETrocamBytes) {
  auto a = Fluxo::Novo(10s, temposRapidos());
  auto b = Fluxo::Novo(10s, temposRapidos());
  auto par = ligar(*a, *b);
  ASSERT_FALSE(escreverFluxo(*a, "ola"));
  ASSERT_FALSE(escreverFluxo(*b, "oi"));
  EXPECT_EQ(lerFluxo(*b, 3), "ola");
  EXPECT_EQ(lerFluxo(*a, 2), "oi");
}

TEST(Aperto, LadoRecriadoEncerraOsDoisComDessincronizados) {
  auto a = Fluxo::Novo(10s, temposRapidos());
  auto b = Fluxo::Novo(10s, temposRapidos());
  auto par = ligar(*a, *b);
  ASSERT_FALSE(escreverFluxo(*a, std::string(1000, 'a')));
  ASSERT_FALSE(escreverFluxo(*b, std::string(1000, 'b')));
  lerFluxo(*b, 1000);
  lerFluxo(*a, 1000);
  std::this_thread::sleep_for(500ms); // algumas confirmações periódicas
  par.a->Derrubar();

  auto novoB = Fluxo::Novo(10s, temposRapidos());
  auto outro = criarParMemoria();
  auto rb = std::async(std::launch::async, [&] { return novoB->Conectar(outro.b); });
  Erro ea = a->Conectar(outro.a);
  Erro eb = rb.get();
  EXPECT_EQ(ea.texto(), "fluxos dessincronizados");
  EXPECT_EQ(eb.texto(), "fluxos dessincronizados");
  EXPECT_EQ(a->Encerrado().texto(), "fluxos dessincronizados");
  EXPECT_EQ(novoB->Encerrado().texto(), "fluxos dessincronizados");
  // Não é um fim normal: Read devolve o erro, e o fluxo recusa transportes novos.
  Bytes buf(10);
  EXPECT_EQ(a->Read(buf).erro().texto(), "fluxos dessincronizados");
  auto mais = criarParMemoria();
  EXPECT_EQ(a->Conectar(mais.a).texto(), "fluxos dessincronizados");
  EXPECT_EQ(mais.a->Escrever(Bytes{1}).texto(), "transporte fechado");
}

// O fluxo escreveu 1000 bytes, o par confirmou 400 e o transporte caiu. No transporte novo o
// par diz quantos tem; o fluxo reenvia a partir daí ou, fora de [400, 1000], encerra.
TEST(Aperto, RetomadaPelaContagemDoPar) {
  struct Caso {
    std::uint64_t contagem;
    bool valido;
    std::uint64_t reenvioDesde; // 1000: nada a reenviar
  };
  const Caso casos[] = {
      {1000, true, 1000}, {600, true, 600}, {400, true, 400}, {399, false, 0}, {1001, false, 0},
  };
  std::string dados(1000, '\0');
  for (std::size_t i = 0; i < dados.size(); ++i)
    dados[i] = static_cast<char>(i * 7);
  for (const auto &c : casos) {
    SCOPED_TRACE(c.contagem);
    auto f = Fluxo::Novo(10s, temposRapidos());
    Cru cru;
    ASSERT_FALSE(cru.conectar(*f, 0));
    EXPECT_EQ(cru.apertoRecebido, 0u);
    ASSERT_FALSE(cru.escrever(quadroDados, cargaDados(0, "12345")));
    ASSERT_FALSE(escreverFluxo(*f, dados));
    auto q = cru.lerTipo(quadroDados);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(lerU64(q->carga), 0u);
    EXPECT_EQ(q->carga.size(), 8u + 1000u);
    ASSERT_FALSE(cru.escrever(quadroConfirma, carga8(400)));
    // Ida e volta de um ping: a confirmação anterior já foi tratada.
    ASSERT_FALSE(cru.escrever(quadroPing, carga8(1)));
    ASSERT_TRUE(cru.lerTipo(quadroPong).ok());
    cru.par.b->Derrubar();
    ASSERT_TRUE(f->Caiu().esperar(2s));

    Cru novo;
    Erro e = novo.conectar(*f, c.contagem);
    // O aperto do fluxo leva o que ele recebeu do par.
    EXPECT_EQ(novo.apertoRecebido, 5u);
    if (!c.valido) {
      EXPECT_EQ(e.texto(), "fluxos dessincronizados");
      EXPECT_EQ(f->Encerrado().texto(), "fluxos dessincronizados");
      continue;
    }
    ASSERT_FALSE(e) << e.texto();
    auto quadros = novo.lerDurante(200ms);
    std::string reenviado;
    std::uint64_t primeiro = 1000;
    for (const auto &r : quadros) {
      if (r.tipo != quadroDados)
        continue;
      if (reenviado.empty())
        primeiro = lerU64(r.carga);
      reenviado.append(r.carga.begin() + 8, r.carga.end());
    }
    EXPECT_EQ(primeiro, c.reenvioDesde);
    EXPECT_EQ(reenviado, dados.substr(c.reenvioDesde));
  }
}

TEST(Aperto, DadosColadosNoApertoNaoSePerdem) {
  auto f = Fluxo::Novo(10s, temposRapidos());
  auto par = criarParMemoria();
  auto r = std::async(std::launch::async, [&] { return f->Conectar(par.a); });
  Bytes junto = montarQuadro(quadroAperto, u64(0));
  Bytes dados = montarQuadro(quadroDados, cargaDados(0, "colado"));
  junto.insert(junto.end(), dados.begin(), dados.end());
  ASSERT_FALSE(par.b->Escrever(junto)); // uma escrita, uma leitura do outro lado
  ASSERT_TRUE(lerQuadro(*par.b).ok());
  ASSERT_FALSE(r.get());
  EXPECT_EQ(lerFluxo(*f, 6), "colado");
}

TEST(Aperto, ApertoRuimDeixaOFluxoVivo) {
  struct Caso {
    const char *nome;
    Bytes resposta; // o que o par manda depois de receber o aperto do fluxo
    bool fechaPar;  // e então fecha a sua ponta
    std::string erro;
  };
  Bytes meioAperto = montarQuadro(quadroAperto, u64(0));
  meioAperto.resize(3);
  const std::vector<Caso> casos = {
      {"carga de 7 bytes", montarQuadro(quadroAperto, Bytes(7)), false, "aperto de mao invalido"},
      {"carga de 9 bytes", montarQuadro(quadroAperto, Bytes(9)), false, "aperto de mao invalido"},
      {"outro tipo primeiro", montarQuadro(quadroDados, cargaDados(0, "x")), false,
       "aperto de mao invalido"},
      {"quadro grande demais", montarQuadro(quadroDados, Bytes(32833)), false,
       "quadro grande demais"},
      {"cai no meio do aperto", meioAperto, true, "fim inesperado do fluxo"},
      {"par calado", {}, false, "prazo esgotado"},
  };
  Tempos tempos = temposRapidos();
  tempos.prazoAperto = 200ms;
  auto f = Fluxo::Novo(10s, tempos);
  for (const auto &c : casos) {
    SCOPED_TRACE(c.nome);
    auto par = criarParMemoria(1 << 20);
    auto r = std::async(std::launch::async, [&] { return f->Conectar(par.a); });
    ASSERT_TRUE(lerQuadro(*par.b).ok());
    if (!c.resposta.empty()) {
      ASSERT_FALSE(par.b->Escrever(c.resposta));
    }
    if (c.fechaPar)
      par.b->Fechar();
    EXPECT_EQ(r.get().texto(), c.erro);
    EXPECT_EQ(par.a->Escrever(Bytes{1}).texto(), "transporte fechado");
    EXPECT_FALSE(f->Encerrado());
  }
  // Com o par fechado, o aperto sai e a leitura acha o fim; com a ligação caída, nem sai.
  auto fechado = criarParMemoria();
  fechado.b->Fechar();
  EXPECT_EQ(f->Conectar(fechado.a).texto(), "fim do fluxo");
  auto caido = criarParMemoria();
  caido.b->Derrubar();
  EXPECT_EQ(f->Conectar(caido.a).texto(), "conexao derrubada");
  EXPECT_FALSE(f->Encerrado());
  // Depois de tudo isso o fluxo ainda se liga normalmente.
  Cru cru;
  EXPECT_FALSE(cru.conectar(*f, 0));
}

TEST(Aperto, ApertoUltrapassadoDaTransporteSubstituido) {
  auto f = Fluxo::Novo(10s, temposRapidos());
  // Um aperto fica esperando o par enquanto outro transporte chega e se liga.
  auto lento = criarParMemoria();
  auto r = std::async(std::launch::async, [&] { return f->Conectar(lento.a); });
  ASSERT_TRUE(lerQuadro(*lento.b).ok()); // o primeiro aperto já saiu
  Cru rapido;
  ASSERT_FALSE(rapido.conectar(*f, 0));
  ASSERT_FALSE(escreverQuadro(*lento.b, quadroAperto, u64(0)));
  EXPECT_EQ(r.get().texto(), "transporte substituido");
  EXPECT_EQ(lento.a->Escrever(Bytes{1}).texto(), "transporte fechado");
  // O transporte ligado segue funcionando.
  ASSERT_FALSE(escreverFluxo(*f, "segue"));
  auto q = rapido.lerTipo(quadroDados);
  ASSERT_TRUE(q.ok());

  // O mesmo quando o fluxo acaba durante o aperto.
  auto g = Fluxo::Novo(10s, temposRapidos());
  auto par = criarParMemoria();
  auto rg = std::async(std::launch::async, [&] { return g->Conectar(par.a); });
  ASSERT_TRUE(lerQuadro(*par.b).ok());
  g->Close();
  ASSERT_FALSE(escreverQuadro(*par.b, quadroAperto, u64(0)));
  EXPECT_EQ(rg.get().texto(), "transporte substituido");
  EXPECT_EQ(g->Conectar(criarParMemoria().a).texto(), "fluxo encerrado");
}

} // namespace tavrel::retomavel::teste

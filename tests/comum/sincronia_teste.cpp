#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "comum/sincronia.hpp"

using namespace std::chrono_literals;

namespace tavrel {

TEST(Despertador, VariosSinaisContamComoUm) {
  Despertador d;
  d.sinalizar();
  d.sinalizar();
  EXPECT_TRUE(d.esperar(0ms));
  // The first wait consumed both signals, so this one must run out.
  EXPECT_FALSE(d.esperar(10ms));
}

TEST(Despertador, AcordaQuemEsperaECancelaPeloToken) {
  Despertador d;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    d.sinalizar();
  });
  EXPECT_TRUE(d.esperar(5s));
  t.join();

  std::stop_source fonte;
  std::thread c([&] {
    std::this_thread::sleep_for(20ms);
    fonte.request_stop();
  });
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.esperar(5s, fonte.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
  c.join();
}

TEST(Sinal, DisparoFicaParaSempre) {
  Sinal s;
  EXPECT_FALSE(s.esperar(5ms));
  std::thread t([&] { s.disparar(); });
  EXPECT_TRUE(s.esperar(5s));
  t.join();
  EXPECT_TRUE(s.disparado());
  EXPECT_TRUE(s.esperar(0ms));
}

// Sem prazo (Duracao::max()), só o disparo ou o cancelamento acabam a espera.
TEST(Sinal, SemPrazoEsperaODisparoOuOCancelamento) {
  Sinal s;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.disparar();
  });
  EXPECT_TRUE(s.esperar(Duracao::max()));
  t.join();

  Sinal nunca;
  std::stop_source parar;
  std::thread c([&] {
    std::this_thread::sleep_for(20ms);
    parar.request_stop();
  });
  EXPECT_FALSE(nunca.esperar(Duracao::max(), parar.get_token()));
  c.join();
}

// Um sinal de um disparo serve de ponto de encontro: quem esperou o destrói logo depois, com
// quem disparou talvez ainda dentro de disparar (o TSan vê o uso depois da destruição).
TEST(Sinal, QuemEsperouPodeDestruirLogoDepois) {
  for (int i = 0; i < 200; ++i) {
    auto s = std::make_unique<Sinal>();
    std::thread t([p = s.get()] { p->disparar(); });
    EXPECT_TRUE(s->esperar(5s));
    s.reset();
    t.join();
  }
}

TEST(GrupoEspera, EsperaTodosOuOPrazo) {
  GrupoEspera g;
  g.adicionar(2);
  std::atomic<int> feitos = 0;
  std::thread a([&] {
    ++feitos;
    g.concluir();
  });
  // Only thread a exists here, so feitos is at most 1 and one unit is still pending. The check
  // therefore passes only if esperar(0ms) returns false, whether or not a has already run.
  EXPECT_FALSE(g.esperar(0ms) && feitos < 2);
  std::thread b([&] {
    std::this_thread::sleep_for(10ms);
    ++feitos;
    g.concluir();
  });
  EXPECT_TRUE(g.esperar(5s));
  EXPECT_EQ(feitos, 2);
  a.join();
  b.join();

  GrupoEspera preso;
  preso.adicionar();
  EXPECT_FALSE(preso.esperar(20ms));
}

TEST(Contexto, CancelarOPaiCancelaOFilhoENaoOContrario) {
  Contexto pai;
  Contexto filho(pai.token());
  Contexto neto(filho.token());
  // Cancels the lowest level first, while its ancestors must stay active.
  neto.cancelar();
  EXPECT_FALSE(filho.cancelado());
  Contexto outro(pai.token());
  pai.cancelar();
  EXPECT_TRUE(filho.cancelado());
  EXPECT_TRUE(outro.cancelado());
}

TEST(Dormir, VoltaCedoQuandoCancelado) {
  std::stop_source fonte;
  EXPECT_TRUE(dormir(5ms, fonte.get_token()));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    fonte.request_stop();
  });
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(dormir(10s, fonte.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
  t.join();
}

} // namespace tavrel

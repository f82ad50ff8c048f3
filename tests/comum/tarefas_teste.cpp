#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "comum/tarefas.hpp"

using namespace std::chrono_literals;

namespace tavrel {

using Relogio = std::chrono::steady_clock;

TEST(Tarefas, TerminarPedeOFimEsperaTodasEDepoisNaoRodaMais) {
  Tarefas g;
  std::atomic<int> acabaram = 0, novas = 0;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.rodar([&](std::stop_token parar) {
      dormir(10s, parar);
      // Uma tarefa que pede outra durante o fim não trava quem termina.
      novas += g.rodar([](std::stop_token) {});
      ++acabaram;
    }));
  auto t = Relogio::now();
  EXPECT_TRUE(g.terminar(5s));
  EXPECT_LT(Relogio::now() - t, 2s);
  EXPECT_EQ(acabaram, 3);
  EXPECT_EQ(novas, 0);
  EXPECT_TRUE(g.parada().stop_requested());
  EXPECT_FALSE(g.rodar([&](std::stop_token) { ++acabaram; }));
  EXPECT_EQ(acabaram, 3);
}

TEST(Tarefas, QuemPassaDoLimiteNaoSeguraOFimNemUsaOGrupoDestruido) {
  auto solta = std::make_shared<Sinal>();
  auto acabou = std::make_shared<std::atomic<bool>>(false);
  {
    Tarefas g;
    g.rodar([solta, acabou](std::stop_token) {
      solta->esperar(10s); // ignora o pedido de fim
      *acabou = true;
    });
    auto t = Relogio::now();
    EXPECT_FALSE(g.terminar(50ms));
    EXPECT_LT(Relogio::now() - t, 2s);
  } // o grupo some com a tarefa ainda rodando
  EXPECT_FALSE(*acabou);
  solta->disparar();
  for (int i = 0; i < 500 && !*acabou; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*acabou);
}

// O dono do grupo solto pela última tarefa que o prendia: destruído no fio dela, não espera
// por ela mesma.
TEST(Tarefas, DonoDestruidoDentroDaPropriaTarefa) {
  struct Dono {
    Tarefas tarefas;
  };
  auto dono = std::make_shared<Dono>();
  auto fim = std::make_shared<Sinal>();
  auto t0 = Relogio::now();
  dono->tarefas.rodar([d = dono, fim](std::stop_token) mutable {
    d.reset(); // a última referência: ~Dono roda aqui
    fim->disparar();
  });
  dono.reset();
  ASSERT_TRUE(fim->esperar(10s));
  EXPECT_LT(Relogio::now() - t0, Tarefas::LimitePadrao / 2);
}

} // namespace tavrel

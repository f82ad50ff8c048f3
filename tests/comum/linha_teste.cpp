#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "comum/linha.hpp"
#include "comum/sincronia.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(LinhaES, ACadaRodaNaLinhaAteDevolverFalso) {
  LinhaES linha;
  EXPECT_FALSE(linha.nela());
  std::atomic<int> vezes{0};
  std::atomic<bool> foraDela{false};
  Sinal acabou;
  linha.aCada(5ms, [&] {
    if (!linha.nela())
      foraDela = true;
    if (++vezes < 3)
      return true;
    acabou.disparar();
    return false;
  });
  ASSERT_TRUE(acabou.esperar(5s));
  std::atomic<bool> postadaNela{false};
  Sinal postada;
  linha.postar([&] {
    postadaNela = linha.nela();
    postada.disparar();
  });
  ASSERT_TRUE(postada.esperar(5s));
  EXPECT_TRUE(postadaNela);
  std::this_thread::sleep_for(50ms); // nenhuma vez a mais depois do falso
  EXPECT_EQ(vezes, 3);
  EXPECT_FALSE(foraDela);
  // Sem trabalho, termina na hora.
  EXPECT_TRUE(linha.terminar(5s));
  EXPECT_TRUE(linha.terminada());
}

TEST(LinhaES, TerminarNaoEsperaOPeriodicoEParaOQueNaoAcabaNoLimite) {
  // Um trabalho periódico sem fim não segura o fim: os prazos dele são cancelados.
  {
    LinhaES linha;
    linha.aCada(1h, [] { return true; });
    auto inicio = std::chrono::steady_clock::now();
    EXPECT_TRUE(linha.terminar(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
  }
  // Um tratador que passa do limite: terminar volta no limite e para a linha.
  LinhaES linha;
  boost::asio::post(linha.contexto(), [] { std::this_thread::sleep_for(300ms); });
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(linha.terminar(50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 3s);

  // De dentro da própria linha, terminar só para (não espera por si mesma).
  auto outra = std::make_unique<LinhaES>();
  Sinal voltou;
  boost::asio::post(outra->contexto(), [&] {
    outra->terminar(5s);
    voltou.disparar();
  });
  EXPECT_TRUE(voltou.esperar(5s));
  outra.reset();
}

// terminando é pedido quando terminar começa, com o trabalho em curso ainda rodando; saida, só
// quando o fio sai: quem espera com ela acorda sem conferir nada.
TEST(LinhaES, TerminandoAntesDaSaida) {
  LinhaES linha;
  Sinal rodando, solta;
  linha.postar([&] {
    rodando.disparar();
    solta.esperar(5s);
  });
  ASSERT_TRUE(rodando.esperar(5s));
  std::thread terminar([&] { linha.terminar(5s); });
  for (int i = 0; i < 500 && !linha.terminando().stop_requested(); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(linha.terminando().stop_requested());
  EXPECT_FALSE(linha.saida().stop_requested());
  std::thread soltar([&] {
    std::this_thread::sleep_for(50ms);
    solta.disparar();
  });
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock trava(mu);
  EXPECT_FALSE(cv.wait(trava, linha.saida(), [] { return false; }));
  EXPECT_TRUE(linha.saida().stop_requested());
  trava.unlock();
  soltar.join();
  terminar.join();
}

// rodarNela espera f na linha; com a linha já parada, volta false na hora, sem rodar f.
TEST(LinhaES, RodarNelaEsperaOuDesisteDaLinhaParada) {
  LinhaES linha;
  bool nela = false;
  EXPECT_TRUE(linha.rodarNela([&] { nela = linha.nela(); }));
  EXPECT_TRUE(nela);
  linha.terminar(5s);
  bool rodou = false;
  EXPECT_FALSE(linha.rodarNela([&] { rodou = true; }));
  EXPECT_FALSE(rodou);
}

// Quem vive mais que a linha (a consulta de um nome) posta por postarDeFora: com a linha viva,
// roda nela; depois dela, o que foi postado é solto sem rodar, sem tocar o io_context que se foi.
TEST(LinhaES, PostarDeForaDepoisDaLinhaSoltaSemRodar) {
  std::function<void(std::function<void()>)> postar;
  Sinal rodou;
  {
    LinhaES linha;
    postar = linha.postarDeFora();
    postar([&] { rodou.disparar(); });
    ASSERT_TRUE(rodou.esperar(5s));
  }
  auto preso = std::make_shared<int>(0);
  std::weak_ptr<int> fraco = preso;
  bool rodouDepois = false;
  postar([&rodouDepois, preso = std::move(preso)] { rodouDepois = true; });
  EXPECT_FALSE(rodouDepois);
  EXPECT_TRUE(fraco.expired());
}

} // namespace
} // namespace tavrel

// Instância única: no mesmo processo e contra o janela-teste num processo à parte.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "janela/janela.hpp"

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>

#include "filho.hpp"
#endif

namespace tavrel::janela {
namespace {

using namespace std::chrono_literals;

std::string idUnico(const std::string &nome) {
  return "teste-" + std::to_string(getpid()) + "-" + nome;
}

template <class F> bool ate(F cond, std::chrono::milliseconds prazo = 3s) {
  auto fim = std::chrono::steady_clock::now() + prazo;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= fim)
      return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Instancia, SegundaComOMesmoIdPedeAFrenteAPrimeira) {
  std::atomic<int> frenteA = 0, frenteB = 0;
  auto a = TomarInstancia(idUnico("a"));
  ASSERT_TRUE(a);
  a->AoPedirFrente([&] { ++frenteA; });
  auto b = TomarInstancia(idUnico("b")); // outro id: independente
  ASSERT_TRUE(b);
  b->AoPedirFrente([&] { ++frenteB; });

  EXPECT_EQ(TomarInstancia(idUnico("a")), nullptr);
  EXPECT_TRUE(ate([&] { return frenteA == 1; }));
  EXPECT_EQ(TomarInstancia(idUnico("a")), nullptr);
  EXPECT_TRUE(ate([&] { return frenteA == 2; }));
  EXPECT_EQ(frenteB, 0);

  // Solta ao destruir; depois de trocar a função, a antiga não roda mais.
  a->AoPedirFrente({});
  a.reset();
  auto de_novo = TomarInstancia(idUnico("a"));
  EXPECT_TRUE(de_novo);
  EXPECT_EQ(frenteA, 2);
}

TEST(Instancia, PedidoAntesDaJanelaAbrirNaoSePerde) {
  auto a = TomarInstancia(idUnico("cedo"));
  ASSERT_TRUE(a);
  EXPECT_EQ(TomarInstancia(idUnico("cedo")), nullptr);
  std::this_thread::sleep_for(300ms);
  int frente = 0;
  a->AoPedirFrente([&] { ++frente; });
  EXPECT_EQ(frente, 1);
}

TEST(Instancia, IdLongoTambemTrava) {
  std::string longo = idUnico(std::string(200, 'x'));
  auto a = TomarInstancia(longo);
  ASSERT_TRUE(a);
  EXPECT_EQ(TomarInstancia(longo), nullptr);
  EXPECT_TRUE(TomarInstancia(longo + "y"));
}

// O filho do teste (processos, sinais, pipes) é do Linux; no Windows os objetos nomeados do
// mesmo processo já mostram a trava e o pedido de frente.
#ifndef _WIN32
TEST(Instancia, OutroProgramaComOMesmoIdEAMorteDoPrimeiro) {
  using teste::Filho;
  const std::string id = idUnico("processo");
  const std::vector<std::string> amb = {"TAVREL_JANELA_SEM_NAVEGADOR=1"};
  Filho primeiro({JANELA_TESTE, "--navegador", "--id", id}, amb);
  auto url = primeiro.linha();
  ASSERT_TRUE(url) << primeiro.erros();
  ASSERT_EQ(url->rfind("http://127.0.0.1:", 0), 0u) << *url;

  // Outro programa com o mesmo id não abre nada, sai com 0, e o primeiro abre de novo.
  Filho segundo({JANELA_TESTE, "--navegador", "--id", id}, amb);
  EXPECT_EQ(segundo.linha(), "ja aberta");
  EXPECT_EQ(segundo.saida(), 0);
  EXPECT_EQ(primeiro.esperar("http://"), *url);

  // Daqui também (a trava é do usuário, não do programa).
  EXPECT_EQ(TomarInstancia(id), nullptr);
  EXPECT_EQ(primeiro.esperar("http://"), *url);

  // O primeiro morre sem passar pelo fim (SIGKILL): o id fica livre na hora.
  primeiro.sinal(SIGKILL);
  EXPECT_EQ(primeiro.saida(), 128 + SIGKILL);
  EXPECT_TRUE(TomarInstancia(id));
}
#endif

} // namespace
} // namespace tavrel::janela

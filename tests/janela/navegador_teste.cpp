// O modo --navegador com o Chromium de verdade: a página de teste do janela-teste roda no
// navegador, confere as operações, os eventos e o runtime, e manda o relato ao programa.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cliente.hpp"
#include "filho.hpp"

namespace tavrel::janela {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using teste::Filho;

std::vector<std::string> chromium(const std::string &perfil, const std::string &url) {
  return {"chromium",
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--remote-debugging-port=0", // fica aberto até ser fechado
          "--user-data-dir=" + perfil,
          url};
}

TEST(Navegador, PaginaNoChromiumEFechamentoPorSinal) {
  if (!std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "sem chromium";
  char modelo[] = "/tmp/janela-chromium-XXXXXX";
  ASSERT_TRUE(mkdtemp(modelo));
  std::string perfil = modelo;

  Filho programa({JANELA_TESTE, "--navegador", "--id", "navegador-" + std::to_string(getpid())},
                 {"TAVREL_JANELA_SEM_NAVEGADOR=1"});
  auto url = programa.linha();
  ASSERT_TRUE(url) << programa.erros();
  // Uma linha só com o endereço e o token; depois, o que seria aberto no navegador.
  ASSERT_EQ(url->rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(programa.linha(), "abrir: " + *url);
  EXPECT_EQ(programa.linha(), "iniciada");

  {
    Filho navegador(chromium(perfil, *url), {}, false);
    auto relato = programa.esperar("relato: ", 60s);
    ASSERT_TRUE(relato) << programa.erros();
    auto r = json::parse(relato->substr(8));
    EXPECT_FALSE(r.contains("erro")) << r.dump();
    EXPECT_EQ(r["soma"], 5);
    EXPECT_EQ(r["eco"], json::parse(R"({"a":[1,"ç"],"b":null})"));
    EXPECT_FALSE(r.contains("nada")); // sem resultado: a promessa resolve com nada
    EXPECT_EQ(r["falhar"], "A operação Falhar falhou: falha de proposito");
    EXPECT_EQ(r["ordem"], json::parse(R"(["rapida","lenta"])"));
    EXPECT_EQ(r["tiques"], "em ordem");
    EXPECT_EQ(r["abrirJs"], "Endereço recusado: só endereços https são abertos.");
    EXPECT_EQ(r["abrirHttps"], "resolveu");
    // Sem área de transferência no headless: a promessa tem de se resolver ou rejeitar.
    EXPECT_TRUE(r["copiar"] == "resolveu" || r["copiar"] == "Não foi possível copiar.")
        << r["copiar"];
    EXPECT_EQ(r["tituloInicial"], "Janela de teste");
    EXPECT_EQ(r["queda"], "A conexão com o programa caiu; tente de novo.");
    EXPECT_EQ(r["depoisDaQueda"], 3);
    // Só o https foi aberto.
    EXPECT_EQ(programa.lidas, std::vector<std::string>{"abrir: https://exemplo.com.br/ajuda?x=1"});

    programa.sinal(SIGTERM);
    EXPECT_EQ(programa.linha(), "aofechar");
    EXPECT_EQ(programa.linha(), "fim");
    EXPECT_EQ(programa.saida(), 0) << programa.erros();
  }
  // Os processos filhos do Chromium ainda gravam no perfil logo depois de o principal sair.
  std::error_code erro;
  for (int i = 0; i < 50 && std::filesystem::exists(perfil); ++i) {
    std::filesystem::remove_all(perfil, erro);
    if (erro)
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(std::filesystem::exists(perfil)) << erro.message();
}

// Sem navegador: um cliente Beast no lugar da página chama a operação que fecha a janela.
TEST(Navegador, FecharPelaPaginaRodaAoFecharEEncerra) {
  Filho programa({JANELA_TESTE, "--navegador", "--id", "fechar-" + std::to_string(getpid())},
                 {"TAVREL_JANELA_SEM_NAVEGADOR=1"});
  auto url = programa.linha();
  ASSERT_TRUE(url) << programa.erros();
  ASSERT_EQ(programa.esperar("iniciada"), "iniciada");
  // http://127.0.0.1:PORTA/TOKEN/
  auto dp = url->find(':', 7), barra = url->find('/', dp);
  int porta = std::stoi(url->substr(dp + 1, barra - dp - 1));
  std::string token = url->substr(barra + 1, 32);

  teste::Pagina pg(porta, token);
  EXPECT_EQ(pg.titulo, "Janela de teste");
  int id = pg.chamar("Fechar");
  // A resposta e o aviso de que o programa fechou (a página para de reconectar), em
  // qualquer ordem, até a ponte fechar a conexão.
  bool respondeu = false, fechado = false;
  while (auto m = pg.ler()) {
    if ((*m)["tipo"] == "resposta" && (*m)["id"] == id)
      respondeu = (*m)["ok"] == true;
    if ((*m)["tipo"] == "fechado")
      fechado = true;
  }
  EXPECT_TRUE(respondeu);
  EXPECT_TRUE(fechado);
  EXPECT_EQ(programa.linha(), "aofechar");
  EXPECT_EQ(programa.linha(), "fim");
  EXPECT_EQ(programa.saida(), 0) << programa.erros();
}

} // namespace
} // namespace tavrel::janela

// A janela GTK de verdade sob o Xvfb (o CTest roda este teste com xvfb-run): a página de
// teste aparece (captura de tela com a cor dela), título, tamanho e tamanho mínimo são os
// dados (xwininfo, xprop), e um WM_DELETE_WINDOW roda AoFechar e encerra Executar.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "filho.hpp"

namespace tavrel::janela {

// Em fechar_x.cpp: o Xlib fica longe dos macros do gtest.
bool pedirFecharX(unsigned long janela);

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using teste::Filho;

std::string rodar(const std::string &comando) {
  std::string saida;
  if (FILE *f = popen(comando.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      saida.append(buf, n);
    pclose(f);
  }
  return saida;
}

struct JanelaX {
  unsigned long id = 0;
  int largura = 0, altura = 0;
};

// A janela de topo com o título dado, pela árvore do xwininfo.
std::optional<JanelaX> acharJanela(const std::string &titulo, std::chrono::milliseconds prazo) {
  auto fim = std::chrono::steady_clock::now() + prazo;
  const std::regex linha(R"re(^\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+)re");
  do {
    std::istringstream arvore(rodar("xwininfo -root -tree"));
    std::string l;
    std::smatch m;
    while (std::getline(arvore, l))
      if (std::regex_search(l, m, linha) && m[2] == titulo)
        return JanelaX{std::stoul(m[1], nullptr, 16), std::stoi(m[3]), std::stoi(m[4])};
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < fim);
  return std::nullopt;
}

TEST(JanelaGtk, MostraAPaginaComTituloETamanhoEFechaPeloBotao) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "rode sob xvfb-run";
  Filho programa({JANELA_TESTE, "--id", "gtk-" + std::to_string(getpid()), "--titulo",
                  "Janela de teste ç", "--largura", "560", "--altura", "700"},
                 {"TAVREL_JANELA_SEM_NAVEGADOR=1"});
  ASSERT_EQ(programa.linha(30s), "iniciada") << programa.erros();
  auto inicial = acharJanela("Janela de teste ç", 5s);
  ASSERT_TRUE(inicial) << rodar("xwininfo -root -tree");
  EXPECT_EQ(inicial->largura, 560);
  EXPECT_EQ(inicial->altura, 700);
  std::string id = std::to_string(inicial->id);
  EXPECT_NE(rodar("xprop -id " + id + " WM_NORMAL_HINTS")
                .find("program specified minimum size: 400 by 480"),
            std::string::npos);

  auto relato = programa.esperar("relato: ", 60s);
  ASSERT_TRUE(relato) << programa.erros();
  auto r = json::parse(relato->substr(8));
  EXPECT_EQ(r["soma"], 5) << r.dump();
  EXPECT_EQ(r["tiques"], "em ordem");
  EXPECT_EQ(r["ordem"], json::parse(R"(["rapida","lenta"])"));
  EXPECT_EQ(r["abrirHttps"], "resolveu");
  EXPECT_EQ(r["tituloInicial"], "Janela de teste ç");
  EXPECT_EQ(r["queda"], "A conexão com o programa caiu; tente de novo.");
  EXPECT_EQ(r["depoisDaQueda"], 3);

  // DefinirTitulo de uma linha de operação chega à janela.
  auto depois = acharJanela("Tavrel - Técnico 0.1.0", 5s);
  ASSERT_TRUE(depois) << rodar("xwininfo -root -tree");
  EXPECT_EQ(depois->id, inicial->id);
  // DefinirTamanho também (o X aplica um instante depois).
  for (int i = 0; i < 30 && depois->largura != 600; ++i)
    depois = acharJanela("Tavrel - Técnico 0.1.0", 1s);
  ASSERT_TRUE(depois);
  EXPECT_EQ(depois->largura, 600);
  EXPECT_EQ(depois->altura, 720);
  EXPECT_NE(rodar("xprop -id " + id + " _NET_WM_NAME").find("\"Tavrel - Técnico 0.1.0\""),
            std::string::npos);

  // A página pintou: quase tudo da cor dela (texto branco à parte), nada em branco.
  std::this_thread::sleep_for(300ms);
  rodar("import -window " + id + " janela-gtk.png");
  std::string cru = rodar("import -window " + id + " -depth 8 rgb:-");
  ASSERT_EQ(cru.size(), 600u * 720u * 3u);
  std::size_t cor = 0, branco = 0;
  for (std::size_t i = 0; i < cru.size(); i += 3) {
    int rr = static_cast<unsigned char>(cru[i]), g = static_cast<unsigned char>(cru[i + 1]),
        b = static_cast<unsigned char>(cru[i + 2]);
    if (std::abs(rr - 0x1f) <= 12 && std::abs(g - 0x8f) <= 12 && std::abs(b - 0x4a) <= 12)
      ++cor;
    if (rr > 240 && g > 240 && b > 240)
      ++branco;
  }
  const std::size_t total = 600u * 720u;
  EXPECT_GT(cor, total * 9 / 10) << "cor da pagina em " << cor << " de " << total;
  EXPECT_LT(branco, total / 50);

  // Uma segunda instância não abre outra janela: a primeira vem para a frente.
  {
    Filho segundo({JANELA_TESTE, "--id", "gtk-" + std::to_string(getpid())});
    EXPECT_EQ(segundo.linha(), "ja aberta");
    EXPECT_EQ(segundo.saida(), 0);
    for (int i = 0; i < 50 && programa.erros().find("pediu a frente") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_NE(programa.erros().find("outra instancia pediu a frente"), std::string::npos);
    auto j = acharJanela("Tavrel - Técnico 0.1.0", 1s);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->id, inicial->id);
  }

  ASSERT_TRUE(pedirFecharX(inicial->id));
  EXPECT_EQ(programa.esperar("aofechar"), "aofechar");
  EXPECT_EQ(programa.linha(), "fim");
  EXPECT_EQ(programa.saida(), 0) << programa.erros();
}

// O programa de verdade na janela GTK: título e tamanho do papel (com a versão), a página
// pintada no tema escuro, e o botão de fechar para o agente e grava a marca de fim normal.
TEST(JanelaGtk, ProgramaDoTecnicoAbreEFechaNormalmente) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "rode sob xvfb-run";
  char modelo[] = "/tmp/tavrel-gtk-XXXXXX";
  ASSERT_TRUE(mkdtemp(modelo));
  const std::string pasta = modelo;
  Filho programa({TAVREL_PROGRAMA, "--tecnico"},
                 {"XDG_CONFIG_HOME=" + pasta, "TAVREL_USB_SIMULADO=1"}, false);
  const std::string titulo = "Tavrel - Técnico 0.1.0";
  auto j = acharJanela(titulo, 30s);
  ASSERT_TRUE(j) << rodar("xwininfo -root -tree");
  EXPECT_EQ(j->largura, 560);
  EXPECT_EQ(j->altura, 780);
  const std::string id = std::to_string(j->id);

  // A página pinta o fundo escuro e textos claros por cima: nem branca nem vazia.
  std::size_t escuro = 0, claro = 0, total = 560u * 780u;
  for (int i = 0; i < 100 && claro < total / 500; ++i) {
    std::this_thread::sleep_for(200ms);
    std::string cru = rodar("import -window " + id + " -depth 8 rgb:-");
    if (cru.size() != total * 3)
      continue;
    escuro = claro = 0;
    for (std::size_t k = 0; k < cru.size(); k += 3) {
      int r = static_cast<unsigned char>(cru[k]), g = static_cast<unsigned char>(cru[k + 1]),
          b = static_cast<unsigned char>(cru[k + 2]);
      escuro += r < 40 && g < 40 && b < 40;
      claro += r > 200 && g > 200 && b > 200;
    }
  }
  rodar("import -window " + id + " programa-gtk.png");
  EXPECT_GT(escuro, total / 2);
  EXPECT_GT(claro, total / 500) << "nenhum texto pintado";
  EXPECT_LT(claro, total / 5);

  ASSERT_TRUE(pedirFecharX(j->id));
  EXPECT_EQ(programa.saida(), 0) << programa.erros();
  std::ifstream f(pasta + "/Tavrel/programa-tavrel-tecnico.log");
  std::stringstream log;
  log << f.rdbuf();
  const std::string texto = log.str();
  const auto marca = texto.rfind("== fechado normalmente");
  ASSERT_NE(marca, std::string::npos) << texto;
  EXPECT_EQ(texto.find('\n', marca), texto.size() - 1) << "a marca e a ultima linha:\n" << texto;
  std::filesystem::remove_all(pasta);
}

// Sem tela nenhuma a janela não abre: Executar devolve o erro (o programa sai com 1) sem
// rodar AoIniciar nem AoFechar.
TEST(JanelaGtk, SemTelaDevolveErro) {
  Filho programa({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", JANELA_TESTE, "--id",
                  "sem-tela-" + std::to_string(getpid())});
  EXPECT_EQ(programa.linha(), std::nullopt);
  EXPECT_EQ(programa.saida(), 1);
  EXPECT_NE(programa.erros().find("sem tela grafica"), std::string::npos) << programa.erros();
}

} // namespace
} // namespace tavrel::janela

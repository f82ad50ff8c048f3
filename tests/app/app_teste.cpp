/*
 * Exercises the App without a real window or relay server, through direct calls and through the
 * JSON operations that the page uses. Each test gets its own temporary folder, so preferences,
 * configuration and logs start from a known state. JanelaFalsa records what the App asks of a
 * window, while CascaFalsa stands in for the shell around app::principal and captures the options
 * it receives. Events can arrive from other threads, so tests wait with ate and lock the fake
 * window's mutex before reading its fields directly.
 */
#include <fstream>
#include <set>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "../agente/acesso.hpp"
#include "../agente/servicos_falsos.hpp"
#include "agente/uso.hpp"
#include "apoio.hpp"
#include "app/entrada.hpp"
#include "app/falhas.hpp"
#include "comum/arquivo.hpp"
#include "comum/log.hpp"

namespace tavrel::teste {
namespace {

using app::App;

// Throws on a missing operation, so a misspelled name fails the test instead of looking like an
// answer. The result stays as raw JSON text: a string comes back with its quotes.
std::string chamar(App &a, const std::string &op, const std::string &args) {
  auto ops = a.Operacoes();
  auto it = ops.find(op);
  if (it == ops.end())
    throw std::runtime_error("operacao ausente: " + op);
  return it->second(args);
}

Json chamarJSON(App &a, const std::string &op, const std::string &args = "[]") {
  return Json::parse(chamar(a, op, args));
}

#ifndef _WIN32
// The mask drops the file type bits and keeps only the permissions, so the result compares
// directly with values such as 0600.
unsigned modo(const fs::path &p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
#endif

TEST(Janela, TituloTamanhoEVersaoPorPapel) {
  struct Caso {
    std::string papel, titulo;
    std::pair<int, int> tamanho;
  } casos[] = {
      {"tecnico", "Tavrel - Técnico", {560, 780}},
      {"cliente", "Tavrel - Atendimento", {480, 620}},
      {"", "Tavrel", {480, 620}},
      {"Tecnico", "Tavrel", {480, 620}},
  };
  // Roles match exactly, case included: "Tecnico" falls to the same plain title and 480 by 620
  // size as the empty role.
  for (const auto &c : casos) {
    EXPECT_EQ(app::tituloJanela(c.papel), c.titulo) << c.papel;
    EXPECT_EQ(app::tamanhoJanela(c.papel), c.tamanho) << c.papel;
  }
  EXPECT_EQ(app::versaoTitulo("dev"), "");
  EXPECT_EQ(app::versaoTitulo("0.1.0"), " 0.1.0");
}

TEST(NormalizarServidor, Casos) {
  std::pair<std::string, std::string> casos[] = {
      {"", ""},
      {" \t ", ""},
      {"exemplo.com:8443", "wss://exemplo.com:8443/ws"},
      {"  exemplo.com  ", "wss://exemplo.com/ws"},
      {"ws://127.0.0.1:9000/", "ws://127.0.0.1:9000/ws"},
      {"wss://exemplo.com/ws", "wss://exemplo.com/ws"},
      {"wss://exemplo.com/base", "wss://exemplo.com/base/ws"},
      {"exemplo.com/ws", "wss://exemplo.com/ws"},
  };
  for (const auto &[entrada, esperado] : casos)
    EXPECT_EQ(app::normalizarServidor(entrada), esperado) << "[" << entrada << "]";
}

TEST(SemPapel, OperacoesGuardadasRecusamSemFazerNada) {
  PastaTeste p;
  auto a = novoApp("", ajustes(p.pasta));
  // Serialized once as a JSON string, because chamar returns raw JSON and the refusal has to match
  // it quotes included.
  const std::string guarda = Json(std::string(app::TextoSemPapel)).dump();
  std::pair<std::string, std::string> casos[] = {
      {"InstalarDriver", "[]"},
      {"Entrar", R"(["wss://h/ws","a@b.c","x"])"},
      {"RenomearPC", R"(["PC"])"},
      {"DefinirCodigo", R"(["123456"])"},
      {"NovoCodigo", "[]"},
      {"EncerrarCliente", R"(["no"])"},
      {"Conectar", R"(["no","d"])"},
      {"Continuar", R"(["no","d"])"},
      {"Desconectar", R"(["no","d"])"},
      {"Bloquear", R"(["d",true])"},
      {"Esquecer", R"(["no"])"},
  };
  for (const auto &[op, args] : casos)
    EXPECT_EQ(chamar(*a, op, args), guarda) << op;
  // These two are not refused without a role: they answer null, the JSON form of having nothing to
  // report.
  EXPECT_EQ(chamar(*a, "Sair", "[]"), "null");
  EXPECT_EQ(chamar(*a, "EncerrarAtendimento", "[]"), "null");
  EXPECT_EQ(chamarJSON(*a, "Papel"), "");
  EXPECT_EQ(chamarJSON(*a, "Estado"), Json(agente::Estado{}));
  EXPECT_EQ(chamarJSON(*a, "Estado")["conectado"], false);
  Json driver = chamarJSON(*a, "EstadoDriver");
  EXPECT_EQ(driver["pronto"], true);
  for (const auto &chave : {"instalado", "ativo", "reiniciar"})
    EXPECT_EQ(driver[chave], false) << chave;
#ifdef _WIN32
  const char *nome = std::getenv("COMPUTERNAME");
  ASSERT_TRUE(nome);
#else
  // Zero-filled and passed with one byte less than its size, so the name stays terminated even if
  // gethostname fills all the space offered.
  char nome[256] = {};
  ::gethostname(nome, sizeof nome - 1);
#endif
  EXPECT_EQ(chamarJSON(*a, "NomeDoPC"), std::string(nome));
  EXPECT_EQ(chamarJSON(*a, "ServidorAtual"), "");
  EXPECT_EQ(chamarJSON(*a, "ServidorEmbutido"), false);
  Json atu = chamarJSON(*a, "Atualizacao");
  EXPECT_EQ(atu, Json::parse(R"({"fase":"","versao":"","progresso":0.0,"erro":"","atual":"dev"})"));
  // Nenhuma sessão sem agente: o reinício não é recusado pela guarda.
  EXPECT_NE(chamarJSON(*a, "ReiniciarPC"), std::string(app::TextoReiniciarComSessao));
  // None of the calls above, refused or accepted, may leave a preferences file behind.
  EXPECT_FALSE(fs::exists(p.pasta / "app.json"));
}

TEST(Operacoes, AsVinteETresComArgumentosConferidos) {
  PastaTeste p;
  auto a = novoApp("", ajustes(p.pasta, "dev", "wss://embutido.exemplo/ws"));
  // Comparing whole sets catches both a missing operation and an extra one; a change to the
  // operation list must be mirrored here.
  std::set<std::string> nomes;
  for (const auto &[nome, f] : a->Operacoes())
    nomes.insert(nome);
  EXPECT_EQ(nomes,
            (std::set<std::string>{
                "Papel",          "EscolherPapel",    "Estado",         "Atualizacao",
                "AtualizarAgora", "EstadoDriver",     "InstalarDriver", "ReiniciarPC",
                "ServidorAtual",  "ServidorEmbutido", "Entrar",         "Sair",
                "NomeDoPC",       "RenomearPC",       "DefinirCodigo",  "EncerrarAtendimento",
                "NovoCodigo",     "EncerrarCliente",  "Conectar",       "Continuar",
                "Desconectar",    "Bloquear",         "Esquecer"}));
  EXPECT_EQ(chamarJSON(*a, "ServidorAtual"), "wss://embutido.exemplo/ws");
  EXPECT_EQ(chamarJSON(*a, "ServidorEmbutido"), true);

  std::pair<std::string, std::string> errados[] = {
      {"Conectar", R"(["no"])"},           {"Conectar", R"([1,2])"},
      {"Conectar", R"(["a","b","c"])"},    {"Bloquear", R"(["d","sim"])"},
      {"EscolherPapel", R"({"papel":1})"}, {"EscolherPapel", "isto nao e json"},
      {"Papel", R"(["extra"])"},           {"Entrar", R"(["s",null,"x"])"},
  };
  // The cases cover too few, too many, wrong type, null, a non-array and text that is not JSON.
  // Each must come back as a JSON string, not as an exception; rfind from position 0 checks only
  // the prefix, leaving the rest of the message free.
  for (const auto &[op, args] : errados) {
    Json r = Json::parse(chamar(*a, op, args));
    ASSERT_TRUE(r.is_string()) << op << " " << args;
    EXPECT_EQ(r.get<std::string>().rfind("argumentos invalidos para " + op, 0), 0u)
        << op << " " << args << ": " << r;
  }
  // Sem argumentos também vale quando a casca manda nada ou null.
  EXPECT_EQ(chamar(*a, "Papel", ""), "\"\"");
  EXPECT_EQ(chamar(*a, "Papel", "null"), "\"\"");
}

TEST(Preferencias, PapelSalvoLido) {
  struct Caso {
    std::string nome;
    // nullopt means that no file is written, which is different from a file with bad content.
    std::optional<std::string> conteudo;
    std::string papel;
  } casos[] = {
      {"sem arquivo", std::nullopt, ""},
      {"malformado", "{\"papel\":", ""},
      {"outra caixa", R"({"papel":"Tecnico"})", ""},
      {"tipo errado", R"({"papel":1})", ""},
      {"nao objeto", R"(["tecnico"])", ""},
      {"tecnico", R"({"papel":"tecnico"})", "tecnico"},
      {"cliente com mais campos", R"({"outro":1,"papel":"cliente"})", "cliente"},
  };
  for (const auto &c : casos) {
    // A new folder per case, filled before novoApp because the saved role is read during
    // construction. Bad content is treated as no role, and an agent exists only when a role was
    // recognized.
    PastaTeste p;
    if (c.conteudo) {
      fs::create_directories(p.pasta);
      std::ofstream(p.pasta / "app.json") << *c.conteudo;
    }
    auto a = novoApp("", ajustes(p.pasta));
    EXPECT_EQ(a->Papel(), c.papel) << c.nome;
    EXPECT_EQ(a->ag() != nullptr, !c.papel.empty()) << c.nome;
  }
}

TEST(Preferencias, EscolhaGravadaSoQuandoOPapelNaoVeioDaLinha) {
  PastaTeste p;
  {
    auto a = novoApp("", ajustes(p.pasta));
    EXPECT_EQ(a->EscolherPapel("Tecnico"), app::TextoOpcaoInvalida);
    EXPECT_EQ(a->EscolherPapel("cliente"), "");
    EXPECT_EQ(a->Papel(), "cliente");
  }
  // The exact text also shows that the refused "Tecnico" left nothing in the file.
  EXPECT_EQ(*lerArquivo(p.pasta / "app.json"), R"({"papel":"cliente"})");
#ifndef _WIN32
  EXPECT_EQ(modo(p.pasta / "app.json"), 0600u);
  EXPECT_EQ(modo(p.pasta), 0700u);
#endif
  // Com o papel dado na linha de comando, a troca na página não é gravada.
  auto forcado = novoApp("tecnico", ajustes(p.pasta));
  // The role given at construction wins over the "cliente" saved by the first App.
  EXPECT_EQ(forcado->Papel(), "tecnico");
  EXPECT_EQ(forcado->EscolherPapel("cliente"), "");
  EXPECT_EQ(forcado->Papel(), "cliente");
  EXPECT_EQ(*lerArquivo(p.pasta / "app.json"), R"({"papel":"cliente"})");
  // This switch back is the telling one: the file already says "cliente", so an unwanted write
  // would go unnoticed after the previous switch but would show here.
  EXPECT_EQ(forcado->EscolherPapel("tecnico"), "");
  EXPECT_EQ(*lerArquivo(p.pasta / "app.json"), R"({"papel":"cliente"})");
}

TEST(PrepararAgente, ServidorDoClienteSempreOEmbutidoODoTecnicoMantido) {
  struct Caso {
    std::string papel, salvo, embutido, esperado;
  } casos[] = {
      {"cliente", "wss://outro.exemplo/ws", "wss://embutido.exemplo/ws",
       "wss://embutido.exemplo/ws"},
      {"cliente", "wss://outro.exemplo/ws", "", "wss://outro.exemplo/ws"},
      {"tecnico", "wss://digitado.exemplo/ws", "wss://embutido.exemplo/ws",
       "wss://digitado.exemplo/ws"},
      {"tecnico", "", "wss://embutido.exemplo/ws", "wss://embutido.exemplo/ws"},
  };
  // With an embedded address, cliente drops the saved one; without it, the saved one stands. For
  // tecnico the embedded address only fills an empty field.
  for (const auto &c : casos) {
    PastaTeste p;
    {
      // The configuration must be on disk before novoApp, which loads it while preparing the
      // agent.
      auto cfg = agente::CarregarConfig(p.pasta / (c.papel + ".json")).config;
      ASSERT_TRUE(cfg);
      cfg->Servidor = c.salvo;
      ASSERT_FALSE(cfg->Salvar());
    }
    auto a = novoApp(c.papel, ajustes(p.pasta, "dev", c.embutido));
    EXPECT_EQ(a->ServidorAtual(), c.esperado) << c.papel << " " << c.salvo;
    // Read again from disk, since the chosen server has to be saved and not just held in memory.
    auto relida = agente::CarregarConfig(p.pasta / (c.papel + ".json")).config;
    EXPECT_EQ(relida->Servidor, c.esperado) << "no arquivo: " << c.papel;
    EXPECT_EQ(relida->Modo, "app");
    EXPECT_EQ(relida->Papel, c.papel);
  }
}

TEST(RenomearPC, NomeAparadoDe1A60Caracteres) {
  PastaTeste p;
  auto a = novoApp("cliente", ajustes(p.pasta));
  std::string acentos60, acentos61;
  // Each "é" takes two bytes in UTF-8, so this name has 60 characters in 120 bytes. Its acceptance
  // shows that the limit counts characters; adding "ã" makes 61 and is refused.
  for (int i = 0; i < 60; ++i)
    acentos60 += "é";
  acentos61 = acentos60 + "ã";
  struct Caso {
    std::string nome, resultado, nomeFinal;
  } casos[] = {
      {"   ", std::string(app::TextoNome), ""},
      {"", std::string(app::TextoNome), ""},
      {acentos61, std::string(app::TextoNome), ""},
      {acentos60, "", acentos60},
      {"  Balcão 2 \t", "", "Balcão 2"},
      {" " + std::string(60, 'x') + " ", "", std::string(60, 'x')},
  };
  // The cases share one App, so order matters. An empty nomeFinal means the name must stay as it
  // was before the call. The last case is 62 characters long as typed and passes because trimming
  // comes before the length check.
  for (const auto &c : casos) {
    std::string antes = a->NomeDoPC();
    EXPECT_EQ(a->RenomearPC(c.nome), c.resultado) << c.nome;
    EXPECT_EQ(a->NomeDoPC(), c.nomeFinal.empty() ? antes : c.nomeFinal) << c.nome;
  }
  // Expects the name from the last accepted case; reordering the table changes this value.
  EXPECT_EQ(agente::CarregarConfig(p.pasta / "cliente.json").config->Nome, std::string(60, 'x'));
}

TEST(EscolherPapel, MesmoPapelNaoReiniciaNemRedimensiona) {
  PastaTeste p;
  JanelaFalsa j;
  auto a = novoApp("cliente", ajustes(p.pasta, "0.1.0"));
  a->startup(j);
  ASSERT_TRUE(ate([&] { return !j.de("estado").empty(); }));
  // Holding this pointer keeps the first agent alive, so a new one cannot reuse its address and
  // make the comparisons below misleading.
  auto agente = a->ag();
  EXPECT_EQ(a->EscolherPapel("cliente"), "");
  EXPECT_EQ(a->ag(), agente);
  {
    // The inner scope releases the mutex before the next role switch. That switch sets the title
    // and size through JanelaFalsa, which locks the same non-recursive mutex and would otherwise
    // deadlock.
    std::lock_guard trava(j.mu);
    EXPECT_EQ(j.titulos, std::vector<std::string>{"Tavrel - Atendimento 0.1.0"});
    EXPECT_TRUE(j.tamanhos.empty());
  }
  EXPECT_EQ(a->EscolherPapel("tecnico"), "");
  EXPECT_NE(a->ag(), agente);
  EXPECT_EQ(a->Papel(), "tecnico");
  std::lock_guard trava(j.mu);
  EXPECT_EQ(j.titulos.back(), "Tavrel - Técnico 0.1.0");
  // Exactly one entry: startup and the repeated role asked for no resize, only the real switch
  // did.
  EXPECT_EQ(j.tamanhos, (std::vector<std::pair<int, int>>{{560, 780}}));
}

TEST(SessaoAtiva, TrocaReinicioEAtualizacaoRecusados) {
  PastaTeste p;
  auto a = novoApp("cliente", ajustes(p.pasta));
  auto agente = a->ag();
  ::teste::ServicosFalsos servicos;
  // Places a session straight into the agent, so the guards see one in progress with no server or
  // second computer.
  agente::AcessoTeste::guardar(*agente, "sessao-1",
                               agente::Uso::Novo(servicos, "sessao-1", "no", "aparelho", {}));
  std::pair<std::string, std::string_view> casos[] = {
      {"EscolherPapel", app::TextoTrocaComSessao},
      {"ReiniciarPC", app::TextoReiniciarComSessao},
      {"AtualizarAgora", app::TextoAtualizarComSessao},
  };
  for (const auto &[op, texto] : casos)
    EXPECT_EQ(chamarJSON(*a, op, op == "EscolherPapel" ? R"(["tecnico"])" : "[]"),
              std::string(texto))
        << op;
  // A refusal must have no side effects: same role and same agent object as before.
  EXPECT_EQ(a->Papel(), "cliente");
  EXPECT_EQ(a->ag(), agente);
  // Locals are destroyed in reverse order, so servicos goes before the agent and the App. Stopping
  // here happens while the services given to the session still exist.
  agente->PararTudo();
}

// A entrada com uma casca falsa: o que ela recebe e a ordem dos passos.
struct CascaFalsa {
  std::vector<std::string> ids;
  // When false, the instance factory returns null, which is how principal learns that another
  // instance already holds the id.
  bool primeira = true;
  // Stays empty until the window function runs, so it also tells whether a window was opened.
  std::optional<janela::Opcoes> opcoes;
  // Runs in place of the window loop, letting a test drive the callbacks while principal is still
  // waiting.
  std::function<void(janela::Opcoes &)> aoExecutar;

  struct Trava : janela::Instancia {
    void AoPedirFrente(std::function<void()>) override {}
  };

  // Both functions capture this, so the CascaFalsa must outlive the Casca it returns.
  app::Casca casca() {
    return {[this](const std::string &id) -> std::unique_ptr<janela::Instancia> {
              ids.push_back(id);
              if (!primeira)
                return nullptr;
              return std::make_unique<Trava>();
            },
            [this](janela::Opcoes op) {
              // The hook comes before the move below, which would leave op emptied.
              if (aoExecutar)
                aoExecutar(op);
              opcoes = std::move(op);
              return Erro();
            }};
  }
};

struct SaidaDoLog {
  // Detaches the log output even when a failed ASSERT leaves the test early, so later tests do not
  // inherit it.
  ~SaidaDoLog() { definirSaidaLog(nullptr); }
};

TEST(Entrada, PapelDaLinhaEOpcoesDaJanela) {
  SaidaDoLog restaurar;
  PastaTeste p;
  CascaFalsa casca;
  JanelaFalsa j;
  std::string escolha;
  // Plays a whole window life in order: start, one call from the page, close. The call's answer is
  // kept to be checked after principal returns.
  casca.aoExecutar = [&](janela::Opcoes &op) {
    op.AoIniciar(j);
    escolha = op.Operacoes.at("EscolherPapel")(R"(["tecnico"])");
    op.AoFechar(j);
  };
  EXPECT_EQ(
      app::principal({"--tecnico", "--navegador", "--cliente"}, casca.casca(), ajustes(p.pasta)),
      0);
  // With both role flags present the later one wins, so --cliente overrides --tecnico, and the
  // role becomes part of the instance id.
  EXPECT_EQ(casca.ids, std::vector<std::string>{"tavrel-cliente"});
  ASSERT_TRUE(casca.opcoes);
  const janela::Opcoes &op = *casca.opcoes;
  EXPECT_EQ(op.Titulo, "Tavrel - Atendimento");
  EXPECT_EQ(std::make_pair(op.Largura, op.Altura), std::make_pair(480, 620));
  EXPECT_EQ(std::make_pair(op.LarguraMinima, op.AlturaMinima), std::make_pair(400, 480));
  EXPECT_EQ(std::vector<int>({op.Fundo.r, op.Fundo.g, op.Fundo.b, op.Fundo.a}),
            std::vector<int>({11, 11, 12, 255}));
  EXPECT_EQ(op.Operacoes.size(), 23u);
  EXPECT_TRUE(op.TemaEscuro);
  EXPECT_EQ(op.hospedeiro, janela::Hospedeiro::Navegador);
  // The object from the instance factory travels inside the options, so it lives as long as they
  // do.
  EXPECT_NE(op.instancia, nullptr);
  std::set<std::string> arquivos;
  for (const auto &a : op.Arquivos)
    arquivos.insert(std::string(a.nome));
  EXPECT_EQ(arquivos, (std::set<std::string>{"index.html", "app.js", "style.css"}));
  // Papel forçado pela linha: a troca vale, mas não é gravada.
  EXPECT_EQ(escolha, "\"\"");
  EXPECT_FALSE(fs::exists(p.pasta / "app.json"));
  // O log de execução abre com a marca de início e fecha com a do fim normal.
  auto log = lerArquivo(app::arquivoLog(p.pasta, "tavrel-cliente"));
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("== aberto: Tavrel"), std::string::npos);
  // The closing mark is 23 bytes long, newline included. The size is checked first because a
  // shorter log would make the subtraction wrap around and substr throw.
  ASSERT_GE(log->size(), 23u);
  EXPECT_EQ(log->substr(log->size() - 23), "== fechado normalmente\n");
}

TEST(Entrada, SegundaInstanciaNaoMexeNoLogDaPrimeira) {
  SaidaDoLog restaurar;
  PastaTeste p;
  fs::create_directories(p.pasta);
  const fs::path log = app::arquivoLog(p.pasta, "tavrel");
  const fs::path falha = app::arquivoFalha(p.pasta, "tavrel");
  // Binary mode keeps the newline as one byte on Windows too, so the final comparison sees the
  // same text.
  std::ofstream(log, std::ios::binary) << "log da primeira\n";
  std::ofstream(falha) << "";
  CascaFalsa casca;
  casca.primeira = false;
  // A second instance still exits with 0: it is a normal outcome, not a failure.
  EXPECT_EQ(app::principal({}, casca.casca(), ajustes(p.pasta)), 0);
  EXPECT_EQ(casca.ids, std::vector<std::string>{"tavrel"});
  EXPECT_FALSE(casca.opcoes);
  EXPECT_EQ(*lerArquivo(log), "log da primeira\n");
}

TEST(Shutdown, MarcaDeFimDepoisDeOAgenteParar) {
  PastaTeste p;
  // PastaTeste only works out the paths, so the folder has to exist before fopen.
  fs::create_directories(p.raiz);
  std::FILE *f = std::fopen((p.raiz / "log").string().c_str(), "w+b");
  definirSaidaLog(f);
  SaidaDoLog restaurar;
  JanelaFalsa j;
  auto a = novoApp("cliente", ajustes(p.pasta));
  a->startup(j);
  ASSERT_TRUE(ate([&] { return !j.de("estado").empty(); }));
  // A weak pointer lets the test watch the agent without being what keeps it alive.
  std::weak_ptr<agente::Agente> fraco = a->ag();
  a->shutdown(j);
  EXPECT_EQ(a->ag(), nullptr);
  EXPECT_EQ(a->Papel(), "");
  // O agente parado solta o laço: nada mais o segura.
  EXPECT_TRUE(ate([&] { return fraco.expired(); }));
  // The log is detached before fclose, so no later message is written to a closed file.
  definirSaidaLog(nullptr);
  std::fclose(f);
  auto texto = *lerArquivo(p.raiz / "log");
  ASSERT_GE(texto.size(), 23u);
  EXPECT_EQ(texto.substr(texto.size() - 23), "== fechado normalmente\n");
  // The search runs from the start, so finding the first match at the tail proves that the mark
  // was written once and last.
  EXPECT_EQ(texto.find("== fechado normalmente"), texto.size() - 23);
  // Depois do fim, nada mais vai para a janela.
  std::size_t eventos = j.de("estado").size();
  // Asking for the state after shutdown must still work but emit nothing; the short wait gives a
  // late event time to appear.
  a->Estado();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(j.de("estado").size(), eventos);
}

} // namespace
} // namespace tavrel::teste

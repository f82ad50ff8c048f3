/*
 * Checks the crash log across runs. Each call to prepararRegistroDeFalhas plays the part of a new
 * start: it reads the log and crash file left under the same name, returns a report on the run
 * before or an empty string, and begins both files again. Tests therefore write the files, or let
 * a real child process crash, before they call it. Log output is shared by the whole process,
 * which is why Pasta detaches it when destroyed. The last test covers the repeated attempts to
 * send a report.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <thread>
#ifdef _WIN32
#include "comum/processo.hpp"
#else
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "app/falhas.hpp"
#include "comum/arquivo.hpp"
#include "comum/log.hpp"
#include "tavrel/construcao.hpp"

namespace fs = std::filesystem;

namespace tavrel::app {
namespace {

// The report is a heading, the crash text if there is one, and then Cauda with the log. Cauda
// opens with a line break, so a blank line separates it from a text that ends in one.
const std::string Sumiu =
    "o programa fechou sem passar pelo encerramento normal (sem erro gravado: travou, foi "
    "finalizado ou o Windows desligou com ele aberto)\n";
const std::string Quebrou = "o programa quebrou; erro:\n\n";
const std::string Cauda = "\nultimas linhas do registro da execucao anterior:\n\n";

// caminho is only computed, not created, so a test can see what happens on a first run. The random
// number separates test processes and the counter separates folders within one.
struct Pasta {
  fs::path caminho;
  Pasta() {
    static int n = 0;
    caminho =
        fs::temp_directory_path() /
        ("tavrel-falhas-" + std::to_string(std::random_device{}()) + "-" + std::to_string(++n)) /
        "Tavrel";
  }
  ~Pasta() {
    definirSaidaLog(nullptr);
    // No Windows o log e o arquivo de falha desta execução seguem abertos e não saem.
    std::error_code ec;
    fs::remove_all(caminho.parent_path(), ec);
  }
  void escrever(const fs::path &p, const std::string &dados) const {
    fs::create_directories(caminho);
    std::ofstream(p, std::ios::binary) << dados;
  }
};

// When the text is longer than n, the last n bytes are taken and everything up to their first line
// break goes. For the 13 bytes of "um\ndois\ntres\n" and n = 8 the cut leaves "is\ntres\n", then
// "tres\n". With no break in the cut, all n bytes stay.
TEST(Ultimos, CaudaComecaNumInicioDeLinha) {
  const std::string exato(65536, 'a');
  const std::string umAMais = "x\n" + std::string(65535, 'b');
  struct Caso {
    std::string nome, texto, esperado;
    std::size_t n;
  } casos[] = {
      {"curto inteiro", "a\nb\n", "a\nb\n", 10},
      {"exatamente n inteiro", exato, exato, 65536},
      {"um byte a mais perde a primeira linha", umAMais, std::string(65535, 'b'), 65536},
      {"sem quebra de linha perde o primeiro byte", "c" + exato, exato, 65536},
      {"corta no meio de uma linha", "um\ndois\ntres\n", "tres\n", 8},
      {"quebra logo no inicio do corte", "abc\ndef", "def", 4},
  };
  for (const auto &c : casos)
    EXPECT_EQ(ultimos(c.texto, c.n), c.esperado) << c.nome;
}

TEST(PrepararRegistroDeFalhas, RelatorioDaExecucaoAnterior) {
  std::string logGrande;
  for (int i = 0; logGrande.size() <= 70000; ++i)
    logGrande += "2026/12/16 10:00:00 linha " + std::to_string(i) + "\n";
  const std::string logNormal = "2026/12/16 10:00:00 == aberto: Tavrel 0.1.0 (tavrel)\n"
                                "2026/12/16 10:00:05 == fechado normalmente\n";
  struct Caso {
    std::string nome;
    // nullopt means no such file, an empty string an existing empty one. Crash text that is more
    // than white space wins, even over the mark of a normal end, and is trimmed to one final line
    // break. Otherwise the log decides: without the mark, anywhere in it, the run vanished; with
    // no log there is nothing to report.
    std::optional<std::string> log, falha;
    std::string esperado;
  } casos[] = {
      {"primeira execucao", std::nullopt, std::nullopt, ""},
      {"fim normal", logNormal, "", ""},
      {"fim normal, marca no meio", "a\n== fechado normalmente\nb\n", " \n", ""},
      {"sumiu", "a\nb\n", " \n\t\n ", Sumiu + Cauda + "a\nb\n"},
      {"sumiu com log vazio", "", std::nullopt, Sumiu + Cauda},
      {"sumiu com log grande", logGrande, "",
       Sumiu + Cauda + std::string(ultimos(logGrande, 65536))},
      {"quebrou apesar da marca", logNormal, "\n  panico: x\n\n",
       Quebrou + "panico: x\n" + Cauda + logNormal},
      {"quebrou sem log", std::nullopt, "panico", Quebrou + "panico\n" + Cauda},
  };
  for (const auto &c : casos) {
    Pasta p;
    if (c.log)
      p.escrever(arquivoLog(p.caminho, "tavrel"), *c.log);
    if (c.falha)
      p.escrever(arquivoFalha(p.caminho, "tavrel"), *c.falha);
    EXPECT_EQ(prepararRegistroDeFalhas(p.caminho, "tavrel"), c.esperado) << c.nome;
  }
  // A cauda do log grande começa numa linha inteira.
  EXPECT_EQ(ultimos(logGrande, 65536).substr(0, 20), "2026/12/16 10:00:00 ");
}

TEST(PrepararRegistroDeFalhas, CicloDeTresExecucoes) {
  Pasta p;
  const fs::path log = arquivoLog(p.caminho, "tavrel-cliente");
  const fs::path falha = arquivoFalha(p.caminho, "tavrel-cliente");

  // Primeira: cria a pasta só para o dono, os dois arquivos vazios e a primeira linha.
  EXPECT_EQ(prepararRegistroDeFalhas(p.caminho, "tavrel-cliente"), "");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(p.caminho.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  logf("uma linha de {}", "trabalho");
  EXPECT_EQ(*lerArquivo(falha), "");
  // Copied now because the next call starts the log over. It is read while still in use, so each
  // line has to reach the file as it is written.
  const std::string primeiro = *lerArquivo(log);
  std::regex formato(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d == aberto: Tavrel )" + std::string(construcao::Versao) +
      R"( \(tavrel-cliente\)\n\d{4}/\d\d/\d\d \d\d:\d\d:\d\d uma linha de trabalho\n)");
  EXPECT_TRUE(std::regex_match(primeiro, formato)) << primeiro;

  // Segunda: a primeira sumiu sem a marca; o log antigo é consumido uma vez só.
  EXPECT_EQ(prepararRegistroDeFalhas(p.caminho, "tavrel-cliente"), Sumiu + Cauda + primeiro);
  logf("== fechado normalmente");

  // Terceira: fim normal.
  EXPECT_EQ(prepararRegistroDeFalhas(p.caminho, "tavrel-cliente"), "");
}

TEST(PrepararRegistroDeFalhas, LogQueNaoAbreFicaNaSaidaDeErro) {
  Pasta p;
  // A folder under that name makes opening fail even for a user with full permissions.
  fs::create_directories(arquivoLog(p.caminho, "tavrel")); // uma pasta no lugar do log
  testing::internal::CaptureStderr();
  EXPECT_EQ(prepararRegistroDeFalhas(p.caminho, "tavrel"), ""); // ilegível conta como fim normal
  std::string erro = testing::internal::GetCapturedStderr();
  EXPECT_NE(erro.find("== aberto: Tavrel"), std::string::npos) << erro;
}

#ifdef _WIN32
// No Windows: o filtro de exceções não tratadas grava o código, o endereço e a pilha
// (módulo+deslocamento); abort() passa pelo tratador de SIGABRT. O status é o código de saída.
TEST(PrepararRegistroDeFalhas, QuebraDeVerdadeDeUmProcessoFilho) {
  // Status 3 is what abort() exits with in the Windows C runtime. An uncaught exception ends there
  // too, through terminate, which is why its report has both lines.
  struct Caso {
    const char *modo;
    unsigned status;
    std::string inicio;
  } casos[] = {
      {"segv", 0xC0000005u, "excecao 0xc0000005 no endereco 0x"},
      {"abort", 3, "sinal SIGABRT: abortado\r\n"},
      {"excecao", 3, "excecao nao tratada: lista vazia\nsinal SIGABRT: abortado\r\n"},
  };
  for (const auto &c : casos) {
    Pasta p;
    auto r = executar({TAVREL_FALHA_FILHO, p.caminho.string(), c.modo});
    EXPECT_EQ(unsigned(r.status), c.status) << c.modo << ": " << r.saida;
    std::string relatorio = prepararRegistroDeFalhas(p.caminho, "tavrel-filho");
    EXPECT_EQ(relatorio.rfind(Quebrou + c.inicio, 0), 0u) << relatorio;
    if (std::string(c.modo) == "segv") {
      EXPECT_NE(relatorio.find(" (escrita em 0x10)"), std::string::npos) << relatorio;
    }
    EXPECT_NE(relatorio.find("pilha:\r\n"), std::string::npos) << relatorio;
    EXPECT_NE(relatorio.find("falha_filho.exe+0x"), std::string::npos) << relatorio; // quadros
    EXPECT_NE(relatorio.find(Cauda), std::string::npos);
    EXPECT_NE(relatorio.find(" antes da queda\n"), std::string::npos) << relatorio;
  }
}
#else
// Roda o filho que quebra e espera por ele.
int rodarFilho(const fs::path &pasta, const char *modo) {
  std::string caminho = pasta.string();
  char *argv[] = {const_cast<char *>(TAVREL_FALHA_FILHO), caminho.data(), const_cast<char *>(modo),
                  nullptr};
  pid_t pid;
  // posix_spawn returns its error instead of setting errno. -1 does not count as a signal death,
  // so the caller's WIFSIGNALED check fails on it.
  if (::posix_spawn(&pid, TAVREL_FALHA_FILHO, nullptr, nullptr, argv, environ) != 0)
    return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(PrepararRegistroDeFalhas, QuebraDeVerdadeDeUmProcessoFilho) {
  struct Caso {
    const char *modo;
    int sinal;
    std::string inicio;
  } casos[] = {
      {"segv", SIGSEGV, "sinal 11 (SIGSEGV: acesso invalido a memoria) no endereco 0x10\n"},
      {"abort", SIGABRT, "sinal 6 (SIGABRT: abortado)\n"},
      {"excecao", SIGABRT, "excecao nao tratada: lista vazia\nsinal 6 (SIGABRT: abortado)\n"},
      // Estouro da pilha num fio que não o primeiro: o tratador roda na pilha alternativa dele.
      {"estouro", SIGSEGV, "sinal 11 (SIGSEGV: acesso invalido a memoria) no endereco 0x"},
  };
  for (const auto &c : casos) {
    Pasta p;
    int status = rodarFilho(p.caminho, c.modo);
    // The signal still has to kill the process once the report is written; a plain exit would hide
    // the crash from the parent.
    ASSERT_TRUE(WIFSIGNALED(status)) << c.modo << " status " << status;
    EXPECT_EQ(WTERMSIG(status), c.sinal) << c.modo;
    std::string relatorio = prepararRegistroDeFalhas(p.caminho, "tavrel-filho");
    // rfind with position 0 tests for a prefix. 0x10 is the address 16 the child writes to, while
    // the overflow address can change from run to run, so its expected text stops at 0x.
    EXPECT_EQ(relatorio.rfind(Quebrou + c.inicio, 0), 0u) << relatorio;
    EXPECT_NE(relatorio.find("\npilha:\n"), std::string::npos) << relatorio;
    EXPECT_NE(relatorio.find("falha_filho("), std::string::npos) << relatorio; // quadros
    EXPECT_NE(relatorio.find(Cauda), std::string::npos);
    // Logged just before the crash, this line shows that the log does not wait in a buffer when
    // the process dies.
    EXPECT_NE(relatorio.find(" antes da queda\n"), std::string::npos) << relatorio;
  }
}

#endif

TEST(EnviarFalhaPendente, TentaAteDarCertoOuDesistir) {
  using namespace std::chrono_literals;
  struct Caso {
    std::string nome;
    int falhasAntes; // tentativas que falham antes do sucesso
    bool enviado;
    int tentativas;
  } casos[] = {
      {"de primeira", 0, true, 1},
      {"sem agente duas vezes", 2, true, 3},
      {"nunca", 1000, false, 60},
  };
  for (const auto &c : casos) {
    int chamadas = 0;
    auto enviar = [&](std::string_view motivo, std::string_view texto) {
      EXPECT_EQ(motivo, "programa fechou inesperadamente na ultima vez");
      EXPECT_EQ(texto, "relatorio");
      // With falhasAntes at 2, calls 1 and 2 fail and call 3 succeeds, so two failures give three
      // attempts. 1000 is simply beyond the limit of 60, after which the function gives up and
      // returns false.
      return ++chamadas > c.falhasAntes ? Erro() : Erro("sem login");
    };
    EXPECT_EQ(enviarFalhaPendente("relatorio", enviar, {}, 1ms), c.enviado) << c.nome;
    EXPECT_EQ(chamadas, c.tentativas) << c.nome;
  }

  // A primeira tentativa só vem depois da primeira pausa; cancelar encerra na hora.
  std::atomic<int> chamadas = 0;
  std::stop_source parar;
  auto inicio = std::chrono::steady_clock::now();
  std::jthread fio([&] {
    enviarFalhaPendente(
        "relatorio",
        [&](auto, auto) {
          ++chamadas;
          return Erro("x");
        },
        parar.get_token(), 100ms);
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(chamadas, 0);
  // 30 + 120 ms puts the stop at about 150 ms: after the first attempt at 100 and before the
  // second at 200, in the middle of a pause.
  std::this_thread::sleep_for(120ms);
  parar.request_stop();
  fio.join();
  // All 60 pauses of 100 ms would take 6 s, so less than 1 s shows that the stop broke the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
  EXPECT_GE(chamadas, 1);
}

} // namespace
} // namespace tavrel::app

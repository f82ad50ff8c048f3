/*
 * Checks version comparison, the opening of signed manifests, the swap of the program file, the
 * removal of what the swap leaves behind and the lookup of the running executable. Manifests are
 * signed in process with the keys from comum_teste.hpp, so Abrir verifies real signatures without
 * any network. The swap tests share one layout: Tavrel.exe, the new program beside it ending in
 * .novo, and the previous one kept under the suffix .antigo. Trocar produces the .antigo file and
 * LimparAntigo removes it, so cleanup comes after the swap, once the old program has stopped
 * running.
 */
#include <chrono>
#include <fstream>
#include <thread>

#include "atualizacao/atualizacao.hpp"
#include "comum/arquivo.hpp"
#include "comum_teste.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace tavrel::atualizacao {
namespace {

using teste::assinar;
using teste::chaves;
using teste::PastaTemporaria;

// Fields are compared from the left and the first difference decides: 0.10.0 beats 0.9.9 because
// 10 is greater than 9, although "1" sorts before "9" as text. Whatever is not exactly three plain
// numbers, on either side, gives false, so a malformed version leads to no update instead of an
// error.
TEST(Versao, RegraDasVersoes) {
  struct Caso {
    const char *oferecida;
    const char *atual;
    bool maisNova;
  } casos[] = {
      {"0.10.0", "0.9.9", true}, // números, não texto
      {"0.2.0", "0.1.0", true},
      {"1.0.0", "0.99.99", true},
      {"0.1.1", "0.1.0", true},
      {" 0.2.0\n", "0.1.0", true}, // brancos em volta são ignorados
      {"0.1.0", "0.1.0", false},   // igual não atualiza
      {"0.1.9", "0.2.0", false},   // mais velha na primeira diferença
      {"1.0.0", "2.0.0", false},
      {"9.9.9", "dev", false}, // compilação de desenvolvimento nunca atualiza
      {"9.9.9", "", false},
      {"1.2", "0.1.0", false},
      {"1.2.3.4", "0.1.0", false},
      {"1.2.x", "0.1.0", false},
      {"1.2.3-beta", "0.1.0", false},
      {"1..3", "0.1.0", false},
      {"1.-2.3", "0.1.0", false},
      {"1. 2.3", "0.1.0", false},
      {"0.2.0", "0.1", false}, // atual inválida
  };
  for (const auto &c : casos)
    EXPECT_EQ(MaisNova(c.oferecida, c.atual), c.maisNova) << c.oferecida << " x " << c.atual;
  // Spaces around the whole text are dropped, while a space inside a field makes the version
  // invalid, as the row "1. 2.3" shows.
  auto p = partes(" 1.20.300 ");
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)[0], 1);
  EXPECT_EQ((*p)[1], 20);
  EXPECT_EQ((*p)[2], 300);
}

// Success path: an envelope signed with the private key is opened with the matching public key in
// hex, and the fields must come out as they were signed.
TEST(Abrir, AssinaturaDoPublicadorVerificaEOManifestoELido) {
  std::string conteudo = teste::manifestoApp("0.2.0", "Tavrel.exe", 1234, "ABcd");
  // Chave com brancos e em maiúsculas também vale.
  std::string chave = "  " + chaves().publicaHex + "\n";
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto &c : chave)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  auto m = Abrir(assinar(conteudo), chave);
  ASSERT_TRUE(m) << m.erro().texto();
  EXPECT_EQ(m->Versao, "0.2.0");
  EXPECT_EQ(m->Publicado, "2026-12-01T10:00:00-03:00");
  // Asserted before the lookups below, since operator[] would insert an empty entry and hide that
  // "app" was absent.
  ASSERT_EQ(m->Programas.count("app"), 1u);
  EXPECT_EQ(m->Programas["app"].Nome, "Tavrel.exe");
  // The digest keeps its mixed case and its short length, so opening a manifest neither normalizes
  // nor measures it.
  EXPECT_EQ(m->Programas["app"].SHA256, "ABcd");
  EXPECT_EQ(m->Programas["app"].Tamanho, 1234);
}

TEST(Abrir, AssinaturaCobreOsBytesDoConteudoNaoACodificacaoDoEnvelope) {
  // O mesmo conteúdo com acentos, escrito no envelope com escapes \u: continua valendo.
  std::string conteudo = R"({"versao":"0.2.0","programas":{},"nota":"versão"})";
  auto env = nlohmann::json::parse(assinar(conteudo));
  // The third argument makes dump write non-ASCII characters as escapes. The envelope bytes
  // change, but parsing gives back the same conteudo string, which is what was signed.
  std::string comEscapes = env.dump(-1, ' ', true);
  // Guards the premise: without an escape in the text, the check below would only repeat the
  // ordinary case.
  ASSERT_NE(comEscapes.find("\\u00e3"), std::string::npos);
  EXPECT_TRUE(Abrir(comEscapes, chaves().publicaHex));
}

TEST(Abrir, Recusas) {
  const std::string bom = teste::manifestoApp("0.2.0", "Tavrel.exe", 10, "00");
  const std::string hex = chaves().publicaHex;
  // Turns the signed version 0.2.0 into 1.2.0 and keeps the old signature, so the envelope is
  // still well formed and only verification can refuse it.
  auto alterado = [&] {
    auto env = nlohmann::json::parse(assinar(bom));
    std::string c = env["conteudo"];
    c[c.find("0.2.0")] = '1'; // um byte depois de assinar
    env["conteudo"] = c;
    return env.dump();
  }();
  auto semBase64 = [&] {
    auto env = nlohmann::json::parse(assinar(bom));
    env["assinatura"] = "isto nao e base64!";
    return env.dump();
  }();
  // One message covers a wrong signature, one that cannot be decoded and one that is absent, as in
  // the envelope "{}".
  const std::string assinaturaInvalida = "ASSINATURA INVALIDA: atualizacao recusada";
  // The key rows fail in two different ways: hex.substr(2) drops one byte and leaves 62 digits,
  // while 64 times 'z' has the right length but no hex digits. Both must be reported as a missing
  // key, not as an invalid signature.
  struct Caso {
    std::string nome, envelope, chave, erro;
  } casos[] = {
      {"conteudo alterado", alterado, hex, assinaturaInvalida},
      {"outra chave", assinar(bom, teste::outrasChaves()), hex, assinaturaInvalida},
      {"assinatura fora de base64", semBase64, hex, assinaturaInvalida},
      {"envelope vazio", "{}", hex, assinaturaInvalida},
      {"envelope que nao e JSON", "<html>", hex, "manifesto ilegivel"},
      {"conteudo assinado que nao e JSON", assinar("versao 0.2.0"), hex, "manifesto ilegivel"},
      {"tamanho que nao e inteiro",
       assinar(R"({"versao":"0.2.0","programas":{"app":{"nome":"a","tamanho":"10"}}})"), hex,
       "manifesto ilegivel"},
      {"sem chave", assinar(bom), "", "programa sem chave de atualizacao"},
      {"chave curta", assinar(bom), hex.substr(2), "programa sem chave de atualizacao"},
      {"chave nao hex", assinar(bom), std::string(64, 'z'), "programa sem chave de atualizacao"},
  };
  for (const auto &c : casos) {
    auto m = Abrir(c.envelope, c.chave);
    ASSERT_FALSE(m) << c.nome;
    EXPECT_EQ(m.erro().texto(), c.erro) << c.nome;
  }
}

// The temporary stream closes at the end of the statement, so the data is on file before the
// caller renames or reads it. Binary mode keeps the bytes unchanged on Windows.
void escrever(const fs::path &p, const std::string &dados) {
  std::ofstream(p, std::ios::binary) << dados;
}

TEST(Trocar, PoeONovoNoLugarEGuardaOAntigo) {
  PastaTemporaria pasta;
  fs::path exe = pasta.caminho / "Tavrel.exe", novo = pasta.caminho / "Tavrel.exe.novo";
  escrever(exe, "velho");
  escrever(novo, "novo");
  // A leftover from an earlier swap must be replaced, not block the new one.
  escrever(comSufixo(exe, ".antigo"), "sobra de outra troca");
  // Erro converts to true when it holds a failure, so ASSERT_FALSE here means that the swap
  // worked.
  ASSERT_FALSE(Trocar(exe, novo));
  EXPECT_EQ(*lerArquivo(exe), "novo");
  EXPECT_EQ(*lerArquivo(comSufixo(exe, ".antigo")), "velho");
  EXPECT_FALSE(fs::exists(novo));
}

TEST(Trocar, FalhaNoSegundoPassoDeixaOProgramaNoLugar) {
  PastaTemporaria pasta;
  fs::path exe = pasta.caminho / "Tavrel.exe";
  escrever(exe, "velho");
  // The first rename, of the program to .antigo, succeeds; the second fails because the new file
  // is absent. Trocar then has to undo the first, or the installation would be left without a
  // program.
  Erro e = Trocar(exe, pasta.caminho / "nao-existe.novo");
  ASSERT_TRUE(e);
  // rfind with position 0 matches only at the start, so this is a prefix test; the rest of the
  // message depends on the system.
  EXPECT_EQ(e.texto().rfind("nao foi possivel trocar o programa: rename ", 0), 0u) << e.texto();
  EXPECT_EQ(e.sistema(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(*lerArquivo(exe), "velho");
  EXPECT_FALSE(fs::exists(comSufixo(exe, ".antigo")));

  // Sem o programa, a primeira renomeação falha e nada muda.
  escrever(pasta.caminho / "b.novo", "novo");
  EXPECT_TRUE(Trocar(pasta.caminho / "b", pasta.caminho / "b.novo"));
  EXPECT_TRUE(fs::exists(pasta.caminho / "b.novo"));
}

#ifdef _WIN32
// A troca de verdade no Windows: o programa em execução não pode ser sobrescrito nem apagado,
// mas muda de nome (MoveFileExW); o novo entra no lugar e o antigo sai quando o processo acaba.
TEST(Trocar, ProgramaEmExecucao) {
  PastaTemporaria pasta;
  fs::path exe = pasta.caminho / "Tavrel.exe", novo = pasta.caminho / "Tavrel.exe.novo";
  // A real executable is needed because CreateProcessW has to start it from the very path that is
  // swapped.
  fs::copy_file(FILHO_LENTO, exe);
  escrever(novo, "novo");
  // With a null application name, CreateProcessW takes the program from the command line, so the
  // quotes keep a path with spaces whole. The string is a local variable because the call may
  // write to that buffer.
  std::wstring linha = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, linha.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                             nullptr, nullptr, &si, &pi));
  Erro e = Trocar(exe, novo);
  EXPECT_FALSE(e) << e.texto();
  EXPECT_EQ(*lerArquivo(exe), "novo");
  EXPECT_TRUE(fs::exists(comSufixo(exe, ".antigo")));
  EXPECT_FALSE(fs::exists(novo));

  TerminateProcess(pi.hProcess, 0);
  // TerminateProcess only requests the end. Waiting up to 10 s lets Windows release the image,
  // without which .antigo could not be deleted.
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  LimparAntigo(exe, std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(comSufixo(exe, ".antigo")));
}
#endif

TEST(LimparAntigo, ApagaComPaciencia) {
  PastaTemporaria pasta;
  fs::path exe = pasta.caminho / "Tavrel.exe", antigo = comSufixo(exe, ".antigo");
  LimparAntigo(exe, std::chrono::milliseconds(1)); // nada para apagar
  escrever(antigo, "x");
  LimparAntigo(exe, std::chrono::milliseconds(1));
  EXPECT_FALSE(fs::exists(antigo));

  // Preso por um instante (aqui: uma pasta não vazia que se esvazia): ainda sai.
  fs::create_directories(antigo);
  // Removing a non-empty folder fails, which imitates a file held by a running process on every
  // platform.
  escrever(antigo / "preso", "x");
  std::thread solta([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    fs::remove(antigo / "preso");
  });
  // With 20 ms between attempts, those near 0 and 20 ms fail and one after 30 ms succeeds, well
  // within the limit of 20 attempts.
  LimparAntigo(exe, std::chrono::milliseconds(20));
  // Joined before the test ends because destroying a joinable thread terminates the process.
  solta.join();
  EXPECT_FALSE(fs::exists(antigo));

  // Preso para sempre: desiste depois de 20 tentativas, sem travar quem chamou.
  fs::create_directories(antigo / "preso");
  auto inicio = std::chrono::steady_clock::now();
  LimparAntigo(exe, std::chrono::milliseconds(5));
  auto passou = std::chrono::steady_clock::now() - inicio;
  EXPECT_TRUE(fs::exists(antigo));
  // Twenty attempts have 19 pauses between them, so at least 19 × 5 = 95 ms must pass.
  EXPECT_GE(passou, std::chrono::milliseconds(19 * 5));
}

// The expected name is that of the test binary itself, so renaming the build target requires a
// change here.
TEST(ExeAtual, CaminhoAbsolutoDesteTeste) {
  auto exe = ExeAtual();
  ASSERT_TRUE(exe) << exe.erro().texto();
  EXPECT_TRUE(exe->is_absolute());
#ifdef _WIN32
  EXPECT_EQ(exe->filename(), fs::path("teste_atualizacao.exe"));
#else
  EXPECT_EQ(exe->filename(), "teste_atualizacao");
#endif
  EXPECT_TRUE(fs::is_regular_file(*exe));
}

} // namespace
} // namespace tavrel::atualizacao

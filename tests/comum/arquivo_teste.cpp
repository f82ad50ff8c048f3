/*
 * Checks atomic writing, exclusive creation, renaming and reading in folders that last for one
 * test. gravarAtomico writes to a temporary file and renames it over the target, trying again when
 * the rename fails; two tests pass their own rename function to force failures and count the
 * attempts. Counting the entries in the folder then shows whether a temporary file was left
 * behind. Erro is true on failure, so ASSERT_FALSE around these calls means success.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "comum/arquivo.hpp"

namespace fs = std::filesystem;

namespace tavrel {
namespace {

struct PastaTemporaria {
  fs::path caminho;
  PastaTemporaria() {
    // rand is not seeded and repeats from run to run, so random_device is what separates one run
    // from another.
    caminho =
        fs::temp_directory_path() / ("tavrel-teste-" + std::to_string(std::random_device{}()) +
                                     "-" + std::to_string(std::rand()));
    fs::create_directories(caminho);
  }
  ~PastaTemporaria() { fs::remove_all(caminho); }
  // Counts direct entries only; a default-constructed iterator marks the end.
  int arquivos() const {
    return int(std::distance(fs::directory_iterator(caminho), fs::directory_iterator()));
  }
};

TEST(GravarAtomico, GravaComPermissaoDoDonoESubstituiOAnterior) {
  PastaTemporaria p;
  auto alvo = p.caminho / "x.json";
  ASSERT_FALSE(gravarAtomico(alvo, "primeiro"));
  ASSERT_FALSE(gravarAtomico(alvo, "segundo"));
  EXPECT_EQ(*lerArquivo(alvo), "segundo");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(alvo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // Only the target remains, so neither write left its temporary file.
  EXPECT_EQ(p.arquivos(), 1);
}

TEST(GravarAtomico, RenomeacaoQueFalhaDuasVezesTerminaDepoisDeUns50ms) {
  PastaTemporaria p;
  auto alvo = p.caminho / "x.json";
  int chamadas = 0;
  // Refuses twice without touching the files, then performs the real rename, so the third attempt
  // must succeed.
  auto falhaDuas = [&](const fs::path &de, const fs::path &para) {
    if (++chamadas <= 2)
      return Erro("acesso negado");
    return renomearArquivo(de, para);
  };
  auto inicio = std::chrono::steady_clock::now();
  ASSERT_FALSE(gravarAtomico(alvo, "dados", falhaDuas));
  auto passou = std::chrono::steady_clock::now() - inicio;
  EXPECT_EQ(chamadas, 3);
  // Two failures cause two pauses, which together take at least 50 ms.
  EXPECT_GE(passou, std::chrono::milliseconds(50));
  EXPECT_EQ(*lerArquivo(alvo), "dados");
}

TEST(GravarAtomico, VinteFalhasDevolvemOErroENaoDeixamTemporario) {
  PastaTemporaria p;
  auto alvo = p.caminho / "x.json";
  ASSERT_FALSE(gravarAtomico(alvo, "antigo"));
  int chamadas = 0;
  // Numbering the failures makes the returned text tell which attempt it came from: "falha 20"
  // proves both that the last error is kept and that attempts stop at 20.
  auto semprefalha = [&](const fs::path &, const fs::path &) {
    return Erro("falha " + std::to_string(++chamadas));
  };
  Erro e = gravarAtomico(alvo, "novo", semprefalha);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.texto(), "falha 20");
  // The old content survives because the target changes only through the rename.
  EXPECT_EQ(*lerArquivo(alvo), "antigo");
  EXPECT_EQ(p.arquivos(), 1);
}

// O temporário nasce exclusivo: um nome que já existe não é reaberto nem truncado.
TEST(ArquivoEscrita, ExclusivoNaoAbreONomeQueJaExisteESubstituirTrunca) {
  PastaTemporaria p;
  auto alvo = p.caminho / "x";
  ASSERT_FALSE(gravarAtomico(alvo, "antigo e comprido"));
  auto r = ArquivoEscrita::Abrir(alvo, ArquivoEscrita::Criacao::Exclusivo);
  ASSERT_FALSE(r);
  // The specific code lets a caller tell a name already taken from other failures.
  EXPECT_EQ(r.erro().sistema(), std::errc::file_exists) << r.erro().texto();
  auto s = ArquivoEscrita::Abrir(alvo, ArquivoEscrita::Criacao::Substituir, 0755);
  ASSERT_TRUE(s) << s.erro().texto();
  // Shorter than the old content on purpose: without truncation, the end of "antigo e comprido"
  // would remain after it.
  ASSERT_FALSE(s->escrever("novo"));
  // Closing can also report a failed write, so its result is checked before the file is read.
  ASSERT_FALSE(s->fechar());
  EXPECT_EQ(*lerArquivo(alvo), "novo");
}

// A renomeação substitui o destino que já existe (no Windows um rename simples falharia).
TEST(RenomearArquivo, SubstituiODestino) {
  PastaTemporaria p;
  ASSERT_FALSE(gravarAtomico(p.caminho / "a", "de a"));
  ASSERT_FALSE(gravarAtomico(p.caminho / "b", "de b"));
  ASSERT_FALSE(renomearArquivo(p.caminho / "a", p.caminho / "b"));
  EXPECT_EQ(*lerArquivo(p.caminho / "b"), "de a");
  EXPECT_FALSE(fs::exists(p.caminho / "a"));
  // "a" was moved away above, so this rename has no source and must report that.
  Erro e = renomearArquivo(p.caminho / "a", p.caminho / "c");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.sistema(), std::errc::no_such_file_or_directory) << e.texto();
}

TEST(LerArquivo, InexistenteDizQueNaoExiste) {
  auto r = lerArquivo("/nao/existe/mesmo");
  ASSERT_FALSE(r);
  // A missing file has its own code, so callers can treat it differently from one that cannot be
  // read.
  EXPECT_EQ(r.erro().sistema(), std::errc::no_such_file_or_directory);
}

} // namespace
} // namespace tavrel

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>

#include "comum/arquivo.hpp"

namespace fs = std::filesystem;

namespace tavrel {
namespace {

struct PastaTemporaria {
  fs::path caminho;
  PastaTemporaria() {
    caminho = fs::temp_directory_path() /
              ("tavrel-teste-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    fs::create_directories(caminho);
  }
  ~PastaTemporaria() { fs::remove_all(caminho); }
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
  struct stat st {};
  ASSERT_EQ(::stat(alvo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(p.arquivos(), 1);
}

TEST(GravarAtomico, RenomeacaoQueFalhaDuasVezesTerminaDepoisDeUns50ms) {
  PastaTemporaria p;
  auto alvo = p.caminho / "x.json";
  int chamadas = 0;
  auto falhaDuas = [&](const fs::path &de, const fs::path &para) {
    if (++chamadas <= 2)
      return Erro("acesso negado");
    return renomearArquivo(de, para);
  };
  auto inicio = std::chrono::steady_clock::now();
  ASSERT_FALSE(gravarAtomico(alvo, "dados", falhaDuas));
  auto passou = std::chrono::steady_clock::now() - inicio;
  EXPECT_EQ(chamadas, 3);
  EXPECT_GE(passou, std::chrono::milliseconds(50));
  EXPECT_EQ(*lerArquivo(alvo), "dados");
}

TEST(GravarAtomico, VinteFalhasDevolvemOErroENaoDeixamTemporario) {
  PastaTemporaria p;
  auto alvo = p.caminho / "x.json";
  ASSERT_FALSE(gravarAtomico(alvo, "antigo"));
  int chamadas = 0;
  auto semprefalha = [&](const fs::path &, const fs::path &) {
    return Erro("falha " + std::to_string(++chamadas));
  };
  Erro e = gravarAtomico(alvo, "novo", semprefalha);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.texto(), "falha 20");
  EXPECT_EQ(*lerArquivo(alvo), "antigo");
  EXPECT_EQ(p.arquivos(), 1);
}

TEST(LerArquivo, InexistenteDizQueNaoExiste) {
  auto r = lerArquivo("/nao/existe/mesmo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.erro().sistema(), std::errc::no_such_file_or_directory);
}

} // namespace
} // namespace tavrel

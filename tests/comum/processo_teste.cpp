#include <gtest/gtest.h>

#include "comum/processo.hpp"

namespace tavrel {

TEST(Executar, CapturaSaidaEErroJuntasEStatus) {
  int pid = 0;
  auto r = executar({"sh", "-c", "echo um; echo dois >&2; exit 3"}, [&](int p) { pid = p; });
  EXPECT_GT(pid, 0);
  EXPECT_EQ(r.status, 3);
  ASSERT_TRUE(r.erro);
  EXPECT_EQ(r.erro.texto(), "exit status 3");
  EXPECT_EQ(r.saida, "um\ndois\n");

  auto ok = executar({"echo", "a b", "$HOME", ";", "c"});
  EXPECT_FALSE(ok.erro);
  EXPECT_EQ(ok.saida, "a b $HOME ; c\n"); // sem shell: nada é interpretado
}

TEST(Executar, ProgramaInexistente) {
  auto r = executar({"/nao/existe/programa"});
  ASSERT_TRUE(r.erro);
  EXPECT_NE(r.erro.texto().find("/nao/existe/programa"), std::string::npos);
}

} // namespace tavrel

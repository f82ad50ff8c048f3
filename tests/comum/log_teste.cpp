/*
 * Several threads write long lines through logf into one temporary file, which is then read back
 * to check that no line was mixed with another and none was lost.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "comum/log.hpp"

namespace tavrel {

TEST(Log, LinhasInteirasComPrefixoMesmoComVariasThreads) {
  std::FILE *f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  definirSaidaLog(f);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        logf("thread {} linha {} {}", t, i, std::string(300, 'x'));
    });
  for (auto &t : ts)
    t.join();
  definirSaidaLog(nullptr);

  std::rewind(f);
  std::regex formato(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread \d linha \d+ x{300}$)");
  // Larger than the longest expected line, so fgets returns whole lines and the newline check
  // holds.
  char buf[1024];
  int linhas = 0;
  while (std::fgets(buf, sizeof buf, f)) {
    std::string linha(buf);
    ASSERT_EQ(linha.back(), '\n');
    linha.pop_back();
    EXPECT_TRUE(std::regex_match(linha, formato)) << linha;
    ++linhas;
  }
  EXPECT_EQ(linhas, 800);
  std::fclose(f);
}

} // namespace tavrel

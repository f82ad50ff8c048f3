#include <gtest/gtest.h>

#include <string>

#include "comum/texto.hpp"

namespace tavrel {

TEST(Base64, VetoresDaNormaEBytesQuaisquer) {
  struct Caso {
    std::string bytes, texto;
  };
  std::string todos;
  for (int i = 0; i < 256; ++i)
    todos += static_cast<char>(i);
  const Caso casos[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto &c : casos) {
    EXPECT_EQ(paraBase64(c.bytes), c.texto);
    EXPECT_EQ(deBase64(c.texto), c.bytes) << c.texto;
  }
  for (std::size_t n = 0; n <= 5; ++n) {
    auto pedaco = todos.substr(n);
    EXPECT_EQ(deBase64(paraBase64(pedaco)), pedaco) << n;
  }
}

TEST(Base64, TextoInvalidoNaoDaBytes) {
  for (const char *t : {"Zg=", "Zm9vY", "Zm9v====", "Z===", "Zg==Zg==", "Zm-v", "Zm_v", "Zm9v\n",
                        " Zm9v", "Zm 9", "=Zm9"})
    EXPECT_EQ(deBase64(t), std::nullopt) << t;
}

} // namespace tavrel

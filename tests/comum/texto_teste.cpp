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

namespace tavrel {

TEST(AparaEspacos, TiraEspacosUnicodeDasPontasEGuardaOMeio) {
  struct Caso {
    std::string entrada, esperado;
  };
  const Caso casos[] = {
      {"ABCD-EFGH", "ABCD-EFGH"},
      {"  ABCD-EFGH\t\r\n", "ABCD-EFGH"},
      {"ABCD-EFGH\u00a0", "ABCD-EFGH"},       // sem quebra, de páginas e mensagens
      {"\u2003ABCD-EFGH\u3000", "ABCD-EFGH"}, // tipográfico e ideográfico
      {"\ufeffABCD-EFGH\u200b", "ABCD-EFGH"}, // BOM e espaço de largura zero
      {"\u00a0 \u202f\u00a0", ""},            // só espaços
      {"ABCD\u00a0EFGH", "ABCD\u00a0EFGH"},   // o meio fica
      {"ação\u00a0", "ação"},                 // letras acentuadas ficam inteiras
      {"\u00e0", "\u00e0"},                   // à (c3 a0) não é o sem quebra (c2 a0)
      {"x\u3001", "x\u3001"},                 // vírgula ideográfica não é espaço
      {std::string("AB\xc2", 3), std::string("AB\xc2", 3)}, // UTF-8 cortado fica como veio
      {"", ""},
  };
  for (const auto &c : casos)
    EXPECT_EQ(AparaEspacos(c.entrada), c.esperado) << c.entrada;
}

} // namespace tavrel

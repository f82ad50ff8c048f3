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

TEST(AparaEspacos, EspacosUnicodeNasPontas) {
  struct Caso {
    std::string entrada, saida;
  } casos[] = {
      {"", ""},
      {"ABCD1234", "ABCD1234"},
      {" \t\r\n\v\fABCD1234 \n", "ABCD1234"},
      {"ABCD1234\u00A0", "ABCD1234"}, // espaço sem quebra colado do navegador
      {"\u00A0\u00A0abc\u00A0", "abc"},
      {"\u2000\u2005\u200Aabc\u2009", "abc"}, // espaços de largura fixa
      {"\u2028abc\u2029", "abc"},
      {"\u202Fabc\u205F\u3000", "abc"},
      {"\uFEFFabc\uFEFF", "abc"}, // marca de ordem de bytes
      {"\u0085\u1680abc", "abc"},
      {"a\u00A0b c", "a\u00A0b c"}, // no meio fica
      {"\u00A0 \u3000", ""},
      {"\u00E9t\u00E9", "\u00E9t\u00E9"},           // letras de dois bytes não são cortadas
      {"\uFEFFABCD-EFGH\u200B\u2060", "ABCD-EFGH"}, // BOM e invisíveis colados junto
      {"\u00e0", "\u00e0"},                         // à (c3 a0) não é o sem quebra (c2 a0)
      {"x\u3001", "x\u3001"},                       // vírgula ideográfica não é espaço
      {"ab\u4E00", "ab\u4E00"},                     // três bytes que não são espaço
      {"\xC2", "\xC2"},                             // UTF-8 cortado no meio
      {"abc\xC2", "abc\xC2"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"}, // espaço em forma longa demais: inválido
      {"\xE2\x80", "\xE2\x80"},
      {"x\xA0", "x\xA0"}, // byte de continuação solto
  };
  for (const auto &c : casos)
    EXPECT_EQ(AparaEspacos(c.entrada), c.saida) << c.entrada;
}

TEST(TemToken, ListaDeCabecalhoSemCaixaNemBrancos) {
  struct Caso {
    std::string_view lista;
    bool tem;
  } casos[] = {
      {"Upgrade", true},     {"keep-alive, Upgrade", true},
      {" UPGRADE ,x", true}, {"keep-alive,\tupgrade", true},
      {"", false},           {"upgrades", false},
      {"up grade", false},   {"keep-alive;upgrade", false},
      {",,", false},
  };
  for (const auto &c : casos)
    EXPECT_EQ(temToken(c.lista, "upgrade"), c.tem) << c.lista;
}

} // namespace tavrel

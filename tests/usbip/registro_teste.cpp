/*
 * Checks the text a session log produces and the small formatting helpers beside it. That text is
 * a summary with transfer and error counts, a blank line, and then the entries, each with the
 * seconds since the log began; the tests cut it at the blank line or search it for whole entries.
 * Entries, counters and the firmware notice share one Registro, so what one call adds shows up in
 * the next Texto.
 */
#include <gtest/gtest.h>

#include <thread>

#include "usbip/registro.hpp"

namespace tavrel::usbip {
namespace {

using namespace std::chrono;

TEST(Registro, NovoEstaVazio) {
  auto r = NovoRegistro();
  EXPECT_TRUE(r->Vazio());
  EXPECT_EQ(r->Texto(), "transferencias: 0 (duracao 0s)\n\n");
}

TEST(Registro, LinhaComTempoDesdeOInicio) {
  Registro r(steady_clock::now() - milliseconds(1500));
  r.anotar("UNL  seq=2 alvo=1");
  EXPECT_FALSE(r.Vazio());
  std::string t = r.Texto();
  auto p = t.find("\n\n");
  ASSERT_NE(p, std::string::npos);
  std::string linha = t.substr(p + 2);
  EXPECT_EQ(linha.substr(0, 10), "    1.500 ") << linha;
  EXPECT_EQ(linha.substr(10), "UNL  seq=2 alvo=1\n");
  // The same 1.5 s is written as 1.500 in the entry but rounded to whole seconds in the summary.
  EXPECT_EQ(t.substr(0, p), "transferencias: 0 (duracao 2s)");
}

TEST(Registro, LimiteDeLinhasEContadores) {
  Registro r;
  // The 6000 lines kept are x0 to x5999; x6000 is dropped and only counted. Transfers added after
  // the limit still enter the counters.
  for (int i = 0; i < 6001; ++i)
    r.anotar("x" + std::to_string(i));
  r.transferencia(0x81, 0xC0000004);
  r.transferencia(0x81, 0xC0000004);
  r.transferencia(0x02, 0);
  std::string t = r.Texto();
  // The third newline closes the third summary line; + 2 takes in the blank line after it.
  EXPECT_EQ(t.substr(0, t.find('\n', t.find('\n', t.find('\n') + 1) + 1) + 2),
            "transferencias: 3 (duracao 0s)\n"
            "erros ep=81 st=c0000004: 2\n"
            "(registro detalhado limitado as primeiras 6000 linhas; 1 omitidas)\n\n");
  EXPECT_NE(t.find(" x5999\n"), std::string::npos);
  EXPECT_EQ(t.find(" x6000\n"), std::string::npos);
}

// Bytes 16 and 17 become the "01 2A" of the name. The cases below show that the length of 22 and
// byte 21 have to match too.
std::vector<std::uint8_t> scanmatik(std::size_t n = 22) {
  std::vector<std::uint8_t> d(n, 0x55);
  d[0] = 0x00;
  d[1] = 0x12;
  d[16] = 0x01;
  d[17] = 0x2A;
  d[20] = 0x02;
  d[21] = 0x03;
  return d;
}

TEST(Registro, FirmwareReconhecidoUmaVez) {
  EXPECT_EQ(identificarFirmware(0x20A2, scanmatik()), "Scanmatik 01 2A");
  EXPECT_EQ(identificarFirmware(0x20A3, scanmatik()), "");
  EXPECT_EQ(identificarFirmware(0x20A2, scanmatik(23)), "");
  auto d = scanmatik();
  d[21] = 0x04;
  EXPECT_EQ(identificarFirmware(0x20A2, d), "");

  Registro r;
  std::vector<std::string> vistos;
  r.firmware(0x20A2, scanmatik()); // sem AoIdentificar: nada
  EXPECT_TRUE(r.Vazio());
  r.DefinirAoIdentificar([&](const std::string &s) { vistos.push_back(s); });
  r.firmware(0x20A2, scanmatik());
  r.firmware(0x20A2, scanmatik());
  ASSERT_EQ(vistos, std::vector<std::string>{"Scanmatik 01 2A"});
  EXPECT_NE(r.Texto().find(" FIRMWARE Scanmatik 01 2A\n"), std::string::npos);
}

TEST(Registro, ChaveDeDepuracao) {
  EXPECT_TRUE(depurarDeValor("1"));
  for (const char *v : {"true", "1 ", "0", "", "11"})
    EXPECT_FALSE(depurarDeValor(v)) << v;
  EXPECT_FALSE(depurarDeValor(nullptr));
}

TEST(Registro, DuracaoCompacta) {
  // Trailing zeros of a fraction go, but a zero unit after a larger one stays: 3600 s is 1h0m0s.
  struct {
    nanoseconds d;
    const char *texto;
  } casos[] = {
      {0ns, "0s"},         {999ns, "999ns"},        {15us, "15µs"},    {1234us, "1.234ms"},
      {1500ms, "1.5s"},    {125s, "2m5s"},          {3600s, "1h0m0s"}, {1000100ns, "1.0001ms"},
      {1001us, "1.001ms"}, {3723500ms, "1h2m3.5s"},
  };
  for (auto &c : casos)
    EXPECT_EQ(duracaoCompacta(c.d), c.texto);
}

TEST(Registro, CitarEscapa) {
  EXPECT_EQ(citar("1-2"), "\"1-2\"");
  EXPECT_EQ(citar(std::string("a\"\\\n\x01", 5)), "\"a\\\"\\\\\\n\\x01\"");
}

} // namespace
} // namespace tavrel::usbip

/*
 * Checks how Tempo reads timestamps and writes them back in UTC, with year one as its zero value.
 * Parsing returns a result that must be tested before use, and the table pairs each input with its
 * normalized text or with a rejection.
 */
#include <gtest/gtest.h>

#include "protocolo/tempo.hpp"

namespace tavrel::protocolo {

TEST(Tempo, ZeroEhOAnoUm) {
  Tempo zero;
  EXPECT_TRUE(zero.zero());
  EXPECT_EQ(zero.texto(), "0001-01-01T00:00:00Z");
  auto lido = Tempo::ler("0001-01-01T00:00:00Z");
  ASSERT_TRUE(lido);
  EXPECT_TRUE(lido->zero());
  EXPECT_EQ(*lido, zero);
}

TEST(Tempo, LeituraEEscrita) {
  struct Caso {
    const char *entrada;
    const char *escrito; // nullptr = inválido
  };
  // Offsets are subtracted to reach UTC: 09:00 at -03:00 becomes 12:00Z, and 01:30 at +02:00 on
  // January 1 falls back to 23:30 of the previous year. Trailing zeros of the fraction are
  // dropped, and one to nine digits are accepted, so a bare dot or a tenth digit fails.
  const Caso casos[] = {
      {"2026-12-16T12:00:00Z", "2026-12-16T12:00:00Z"},
      {"2026-12-16T12:00:00.5Z", "2026-12-16T12:00:00.5Z"},
      {"2026-12-16T12:00:00.123456789Z", "2026-12-16T12:00:00.123456789Z"},
      {"2026-12-16T12:00:00.120000000Z", "2026-12-16T12:00:00.12Z"},
      {"2026-12-16T09:00:00-03:00", "2026-12-16T12:00:00Z"},
      {"2027-01-01T01:30:00+02:00", "2026-12-31T23:30:00Z"},
      {"1969-12-31T23:59:59.75Z", "1969-12-31T23:59:59.75Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
      {"2026-12-16T24:00:00Z", nullptr},
      {"2026-12-16 12:00:00Z", nullptr},
      {"2026-12-16T12:00:00", nullptr},
      {"2026-12-16T12:00:00.Z", nullptr},
      {"2026-12-16T12:00:00.1234567890Z", nullptr},
      {"2026-12-16T12:00:00Zlixo", nullptr},
      {"", nullptr},
  };
  for (const auto &c : casos) {
    auto t = Tempo::ler(c.entrada);
    if (!c.escrito) {
      EXPECT_FALSE(t) << c.entrada;
      continue;
    }
    ASSERT_TRUE(t) << c.entrada << ": " << t.erro().texto();
    EXPECT_EQ(t->texto(), c.escrito) << c.entrada;
  }
}

TEST(Tempo, IdaEVoltaPeloRelogio) {
  Tempo agora = Tempo::agora();
  auto lido = Tempo::ler(agora.texto());
  ASSERT_TRUE(lido);
  // Holds only if the text keeps the full precision of the clock reading.
  EXPECT_EQ(lido->valor(), agora.valor());
}

} // namespace tavrel::protocolo

/*
 * Checks how broken-down local times turn into RFC 3339 text and how a fixed instant splits into
 * UTC fields. On Windows it also compares horaLocal with the system's own time zone conversion, so
 * that expectation follows the zone of the machine.
 */
#include <gtest/gtest.h>

#include "comum/hora.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavrel {
namespace {

TEST(Hora, Rfc3339ComODeslocamentoLocal) {
  struct Caso {
    long deslocamento;
    const char *esperado;
  } casos[] = {
      {0, "2026-12-17T09:05:03Z"},
      {-3 * 3600, "2026-12-17T09:05:03-03:00"},
      {5 * 3600 + 45 * 60, "2026-12-17T09:05:03+05:45"},
      {-(9 * 3600 + 30 * 60), "2026-12-17T09:05:03-09:30"},
  };
  for (const auto &c : casos) {
    HoraLocal h;
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026.
    h.campos.tm_year = 126;
    h.campos.tm_mon = 11;
    h.campos.tm_mday = 17;
    h.campos.tm_hour = 9;
    h.campos.tm_min = 5;
    h.campos.tm_sec = 3;
    h.deslocamento = c.deslocamento;
    EXPECT_EQ(textoRfc3339(h), c.esperado);
  }
}

TEST(Hora, UTCDeUmInstanteConhecido) {
  std::tm t = horaUTC(1797411903); // 2026-12-16T09:05:03Z
  EXPECT_EQ(t.tm_year, 126);
  EXPECT_EQ(t.tm_mon, 11);
  EXPECT_EQ(t.tm_mday, 16);
  EXPECT_EQ(t.tm_hour, 9);
  EXPECT_EQ(t.tm_min, 5);
  EXPECT_EQ(t.tm_sec, 3);
}

// A hora local e o deslocamento batem com o que o Windows diz pelo seu próprio caminho
// (SystemTimeToTzSpecificLocalTime com o fuso do sistema).
#ifdef _WIN32
TEST(Hora, LocalIgualAoFusoDoWindows) {
  const std::time_t t = 1797411903;
  HoraLocal h = horaLocal(t);
  SYSTEMTIME utc{2026, 12, 3, 16, 9, 5, 3, 0}, local{};
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  FILETIME fu, fl;
  SystemTimeToFileTime(&utc, &fu);
  SystemTimeToFileTime(&local, &fl);
  auto n = [](FILETIME f) { return (LONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  // FILETIME counts steps of 100 nanoseconds, so dividing by 10000000 gives seconds. Local minus
  // UTC keeps the sign: three hours behind UTC gives -10800.
  EXPECT_EQ(h.deslocamento, long((n(fl) - n(fu)) / 10000000));
  EXPECT_EQ(h.campos.tm_hour, local.wHour);
  EXPECT_EQ(h.campos.tm_mday, local.wDay);
}
#endif

} // namespace
} // namespace tavrel

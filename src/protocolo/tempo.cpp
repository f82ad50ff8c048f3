/*
 * Converts instants between RFC 3339 text, the chrono clock type and an internal pair of whole
 * seconds and nanoseconds. definir and ler both leave the nanoseconds in 0 to 999999999, even
 * before 1970, and the other methods count on that. The zero instant is marked by a flag with both
 * numbers at 0, so arithmetic and formatting substitute segundosDoZero for it.
 */
#include "protocolo/tempo.hpp"

#include <charconv>
#include <fmt/format.h>
#include <limits>

namespace tavrel::protocolo {

namespace {

using namespace std::chrono;

// Segundos do instante zero (0001-01-01T00:00:00Z) desde a época Unix.
constexpr std::int64_t segundosDoZero = -62135596800LL;

// Day count from 1970-01-01, negative before it: year 1, January 1 gives -719162, which times
// 86400 is segundosDoZero.
std::int64_t diasDaData(int ano, unsigned mes, unsigned dia) {
  return sys_days(year_month_day(year(ano), month(mes), day(dia))).time_since_epoch().count();
}

// Checking the digits first keeps out signs and spaces. Callers ask for at most 9 digits, which
// fit an int; on false, valor is left untouched.
bool lerNumero(std::string_view s, size_t pos, size_t n, int &valor) {
  if (pos + n > s.size())
    return false;
  for (size_t i = pos; i < pos + n; ++i)
    if (s[i] < '0' || s[i] > '9')
      return false;
  std::from_chars(s.data() + pos, s.data() + pos + n, valor);
  return true;
}

} // namespace

void Tempo::definir(Nanos t) {
  auto ns = t.time_since_epoch().count();
  segundos_ = ns / 1000000000;
  nanos_ = std::int32_t(ns % 1000000000);
  // Division truncates toward zero, so -1 ns first gives 0 s and -1 ns; this turns it into -1 s
  // and 999999999 ns.
  if (nanos_ < 0) {
    nanos_ += 1000000000;
    --segundos_;
  }
  zero_ = false;
}

Tempo::Nanos Tempo::valor() const {
  if (zero_)
    return Nanos::min();
  // Fora do alcance de 64 bits em nanossegundos (uns 292 anos em volta de 1970): satura.
  constexpr std::int64_t limite = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  // The limit is 9223372035 s, one below the largest whole second, which leaves room to add nanos_
  // without overflow.
  if (segundos_ < -limite)
    return Nanos::min();
  if (segundos_ > limite)
    return Nanos::max();
  return Nanos(nanoseconds(segundos_ * 1000000000 + nanos_));
}

std::int64_t Tempo::msDesde(const Tempo &outro) const {
  std::int64_t s =
      (zero_ ? segundosDoZero : segundos_) - (outro.zero_ ? segundosDoZero : outro.segundos_);
  std::int64_t n = std::int64_t(zero_ ? 0 : nanos_) - (outro.zero_ ? 0 : outro.nanos_);
  // Segundos e nanos com o mesmo sinal: a soma trunca para zero como a diferença inteira.
  if (s > 0 && n < 0) {
    // For 1 s and -1 ns this gives 0 s and 999999999 ns, so 999 ms; without it the result would be
    // 1000.
    --s;
    n += 1000000000;
  } else if (s < 0 && n > 0) {
    ++s;
    n -= 1000000000;
  }
  return s * 1000 + n / 1000000;
}

std::string Tempo::texto() const {
  std::int64_t seg = zero_ ? segundosDoZero : segundos_;
  std::int64_t dias = seg / 86400, resto = seg % 86400;
  // One second before 1970 gives day 0 and remainder -1, corrected to day -1 and 86399, that is
  // 23:59:59 on December 31, 1969.
  if (resto < 0) {
    resto += 86400;
    --dias;
  }
  year_month_day data{sys_days(days(dias))};
  std::string s =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(data.year()), unsigned(data.month()),
                  unsigned(data.day()), resto / 3600, resto / 60 % 60, resto % 60);
  if (!zero_ && nanos_ != 0) {
    std::string fracao = fmt::format("{:09}", nanos_);
    while (fracao.back() == '0')
      fracao.pop_back();
    s += '.' + fracao;
  }
  s += 'Z';
  return s;
}

Resultado<Tempo> Tempo::ler(std::string_view s) {
  Erro invalido("tempo invalido: \"" + std::string(s) + "\"");
  int ano, mes, dia, hora, minuto, segundo;
  // Nineteen characters of date and time plus at least one for the zone; this also makes the fixed
  // indexes up to s[19] valid.
  if (s.size() < 20 || !lerNumero(s, 0, 4, ano) || s[4] != '-' || !lerNumero(s, 5, 2, mes) ||
      s[7] != '-' || !lerNumero(s, 8, 2, dia) || s[10] != 'T' || !lerNumero(s, 11, 2, hora) ||
      s[13] != ':' || !lerNumero(s, 14, 2, minuto) || s[16] != ':' || !lerNumero(s, 17, 2, segundo))
    return invalido;
  year_month_day data{year(ano), month(unsigned(mes)), day(unsigned(dia))};
  if (!data.ok() || hora > 23 || minuto > 59 || segundo > 59)
    return invalido;

  size_t pos = 19;
  std::int32_t nanos = 0;
  if (s[pos] == '.') {
    size_t inicio = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
      ++pos;
    size_t n = pos - inicio;
    if (n == 0 || n > 9)
      return invalido;
    int fracao = 0;
    lerNumero(s, inicio, n, fracao);
    nanos = fracao;
    // Scales to nanoseconds: ".5" reads as 5 with n = 1, and eight multiplications give 500000000.
    for (size_t i = n; i < 9; ++i)
      nanos *= 10;
  }
  std::int64_t deslocamento = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int dh, dm;
    if (!lerNumero(s, pos + 1, 2, dh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !lerNumero(s, pos + 4, 2, dm) || dh > 23 || dm > 59)
      return invalido;
    // The offset is subtracted later, so 12:00:00-03:00 becomes 15:00:00 UTC.
    deslocamento = (dh * 3600 + dm * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return invalido;
  }
  if (pos != s.size())
    return invalido;

  Tempo t;
  t.segundos_ = diasDaData(ano, unsigned(mes), unsigned(dia)) * 86400 + hora * 3600 + minuto * 60 +
                segundo - deslocamento;
  t.nanos_ = nanos;
  // Equality compares the three fields, so a zero instant read from text must take the same form
  // as a default Tempo.
  t.zero_ = t.segundos_ == segundosDoZero && nanos == 0;
  if (t.zero_)
    t.segundos_ = 0;
  return t;
}

} // namespace tavrel::protocolo

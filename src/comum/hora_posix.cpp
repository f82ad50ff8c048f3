// Hora local pelo fuso do processo (TZ): localtime_r dá o deslocamento em tm_gmtoff.
#include "comum/hora.hpp"

namespace tavrel {

HoraLocal horaLocal(std::time_t t) {
  HoraLocal h;
  localtime_r(&t, &h.campos);
  h.deslocamento = h.campos.tm_gmtoff;
  return h;
}

std::tm horaUTC(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  return utc;
}

} // namespace tavrel

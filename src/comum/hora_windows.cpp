// Hora local pelo fuso do Windows. O deslocamento sai da própria hora local lida como se fosse
// UTC (_mkgmtime) menos o instante: já inclui o horário de verão daquele instante.
#include "comum/hora.hpp"

#include <time.h>

namespace tavrel {

HoraLocal horaLocal(std::time_t t) {
  HoraLocal h;
  if (localtime_s(&h.campos, &t) != 0)
    return h;
  std::tm copia = h.campos;
  std::time_t comoUTC = _mkgmtime(&copia);
  if (comoUTC != -1)
    h.deslocamento = long(comoUTC - t);
  return h;
}

std::tm horaUTC(std::time_t t) {
  std::tm utc{};
  gmtime_s(&utc, &t);
  return utc;
}

} // namespace tavrel

// Hora local e UTC de um instante (uma implementação por sistema; só C++ padrão aqui).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace tavrel {

struct HoraLocal {
  std::tm campos{};
  long deslocamento = 0; // segundos a leste de UTC, com o horário de verão em vigor
};

HoraLocal horaLocal(std::time_t t);
std::tm horaUTC(std::time_t t);

// RFC 3339 ao segundo com o deslocamento local ("Z" quando é zero).
std::string textoRfc3339(const HoraLocal &h);

// Nanossegundos desde 1970 pelo relógio do sistema.
std::int64_t agoraNs();

} // namespace tavrel

/*
 * Reads the system clock as nanoseconds since the epoch and turns an already broken-down local
 * time into RFC 3339 text.
 */
#include "comum/hora.hpp"

#include <chrono>
#include <cstdio>

namespace tavrel {

std::int64_t agoraNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string textoRfc3339(const HoraLocal &h) {
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &h.campos);
  long off = h.deslocamento;
  if (off == 0)
    return std::string(buf) + "Z";
  char sinal = off < 0 ? '-' : '+';
  // The sign is already in sinal, so -12600 becomes 12600 and prints as -03:30.
  off = off < 0 ? -off : off;
  char fuso[32];
  std::snprintf(fuso, sizeof fuso, "%c%02ld:%02ld", sinal, off / 3600, off / 60 % 60);
  return std::string(buf) + fuso;
}

} // namespace tavrel

// Instantes dos registros de controle: RFC 3339 com até nanossegundos; o instante zero
// (ano 1, 1º de janeiro, 00:00:00 UTC) é o valor vazio.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "comum/erro.hpp"

namespace tavrel::protocolo {

class Tempo {
public:
  using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

  Tempo() = default; // o instante zero
  explicit Tempo(Nanos t) : segundos_(0), nanos_(0), zero_(false) { definir(t); }

  static Tempo agora() {
    return Tempo(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  }

  bool zero() const { return zero_; }
  Nanos valor() const;

  // Este instante menos o outro em milissegundos, truncado para zero. Conta nos segundos de
  // 64 bits: não estoura em todo o alcance do tipo (do ano 1 ao 9999), ao contrário de valor().
  std::int64_t msDesde(const Tempo &outro) const;

  // "2006-01-02T15:04:05.999999999Z": em UTC, fração sem zeros à direita, só quando há.
  std::string texto() const;
  // Aceita UTC ("Z") ou deslocamento ("-03:00"), com ou sem fração.
  static Resultado<Tempo> ler(std::string_view texto);

  friend bool operator==(const Tempo &, const Tempo &) = default;

private:
  void definir(Nanos t);
  // Segundos desde a época Unix e nanos dentro do segundo; cobre o ano 1 sem estourar.
  std::int64_t segundos_ = 0;
  std::int32_t nanos_ = 0;
  bool zero_ = true;
};

} // namespace tavrel::protocolo

// Interface de fluxo de bytes conectado, como um socket: quem serve USB/IP ou copia bytes de
// um túnel escreve contra ela e funciona igual sobre TCP ou sobre um fluxo retomável.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "comum/erro.hpp"

namespace tavrel::retomavel {

class Conexao {
public:
  virtual ~Conexao() = default;
  // Bloqueia até haver bytes; o fim normal vem como erro do tipo TipoErro::Fim.
  virtual Resultado<std::size_t> Read(std::span<std::uint8_t> destino) = 0;
  // Escreve tudo ou falha.
  virtual Resultado<std::size_t> Write(std::span<const std::uint8_t> dados) = 0;
  virtual Erro Close() = 0;
};

} // namespace tavrel::retomavel

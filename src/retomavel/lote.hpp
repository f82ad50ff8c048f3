// Quadros a escrever num transporte, montados sem copiar os dados: cada quadro de dados leva
// o seu cabeçalho e aponta para os bytes no próprio pendente, cujos blocos o lote segura.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "comum/sincronia.hpp"
#include "retomavel/fila.hpp"
#include "retomavel/quadro.hpp"

namespace tavrel::retomavel {

class Lote {
public:
  bool vazio() const { return quadros_.empty(); }
  // Os blocos do pendente são soltos sob a trava da fila (ver Fila).
  void limpar();
  // Quadro de carga de até 8 bytes (confirmação, ping, pong, fim): cabe inteiro no cabeçalho.
  void curto(std::uint8_t tipo, std::span<const std::uint8_t> carga);
  // Quadro de dados: deslocamento no cabeçalho, bytes vistos na fila.
  void dados(std::uint64_t off, Fila::Trecho t);
  // Quadros seguidos saem juntos numa chamada (uma mensagem, no WebSocket) até passarem de
  // maiorChamada: a confirmação vai com os dados, e cada envio ao socket (e cada despertar do
  // outro lado) leva vários quadros. Cada chamada tem o prazo renovado.
  Erro escrever(Transporte &t, Duracao prazo);

  // Bytes de quadros juntados numa escrita do transporte, no máximo (mais um quadro).
  static constexpr std::size_t maiorChamada = std::size_t{256} << 10;

private:
  struct Saida {
    std::array<std::uint8_t, tamCabecalho + 8> cab; // cabeçalho e até 8 bytes iniciais
    std::uint8_t inicio = 8;                        // bytes da carga em cab
    std::span<const std::uint8_t> a, b;
  };
  Saida &quadro(std::uint8_t tipo, std::size_t carga);

  std::vector<Saida> quadros_;
  std::vector<std::shared_ptr<const std::uint8_t[]>> blocos_;
  std::vector<std::span<const std::uint8_t>> partes_;
};

} // namespace tavrel::retomavel

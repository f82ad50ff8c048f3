// Quadros que passam num transporte: tipo (1 byte), tamanho da carga (4 bytes) e carga.
// Inteiros sem sinal em big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "retomavel/transporte.hpp"

namespace tavrel::retomavel {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t quadroAperto = 1;
inline constexpr std::uint8_t quadroDados = 2;
inline constexpr std::uint8_t quadroConfirma = 3;
inline constexpr std::uint8_t quadroFim = 5;
inline constexpr std::uint8_t quadroPing = 6;
inline constexpr std::uint8_t quadroPong = 7;

inline constexpr std::size_t tamCabecalho = 5;
// Maior carga aceita na leitura: 32 KiB + 64.
inline constexpr std::size_t maxCarga = 32832;
// Bytes de dados por quadro de dados (além dos 8 do deslocamento).
inline constexpr std::size_t maxDadosQuadro = 32768;

// Forma de 8 bytes big-endian de v.
std::array<std::uint8_t, 8> u64(std::uint64_t v);
// Lê os 8 primeiros bytes como u64 big-endian (a carga precisa ter pelo menos 8).
std::uint64_t lerU64(std::span<const std::uint8_t> carga);

// Tamanho da carga anunciada nos 5 bytes de cabeçalho em cab.
std::uint32_t tamanhoCarga(const std::uint8_t *cab);

// Quadro completo de 5 + carga bytes.
Bytes montarQuadro(std::uint8_t tipo, std::span<const std::uint8_t> carga);
// Monta o quadro e o escreve numa única chamada de escrita.
Erro escreverQuadro(Transporte &w, std::uint8_t tipo, std::span<const std::uint8_t> carga);

struct Quadro {
  std::uint8_t tipo = 0;
  Bytes carga;
};

// Lê um quadro inteiro: fim do fluxo se nada veio, fim inesperado se o cabeçalho ou a carga
// ficaram pela metade, "quadro grande demais" acima de maxCarga (sem ler a carga).
Resultado<Quadro> lerQuadro(Leitor &r);
// O mesmo, reaproveitando o buffer da carga (a tarefa leitora lê milhares de quadros).
Erro lerQuadro(Leitor &r, std::uint8_t &tipo, Bytes &carga);

// O primeiro quadro inteiro (cabeçalho e carga) no começo de b, visto onde está; vazio se b
// ainda não tem um quadro inteiro; "quadro grande demais" acima de maxCarga.
Resultado<std::span<const std::uint8_t>> quadroNoComeco(std::span<const std::uint8_t> b);

// Lê exatamente destino.size() bytes.
Erro lerExato(Leitor &r, std::span<std::uint8_t> destino);

// Leitor com buffer sobre um transporte. O aperto de mão lê por ele e o entrega à tarefa
// leitora, para não perder bytes que o par mandou logo depois do seu aperto.
class LeitorBuffer : public Leitor {
public:
  static constexpr std::size_t tamBuffer = 65536;
  explicit LeitorBuffer(std::shared_ptr<Transporte> t)
      : t_(std::move(t)), buf_(std::make_unique_for_overwrite<std::uint8_t[]>(tamBuffer)) {}
  Resultado<std::size_t> Ler(std::span<std::uint8_t> destino) override;

  // Descarta os n primeiros bytes do buffer (já passados adiante).
  void Consumir(std::size_t n) { ini_ += n; }
  // O que está no buffer e ainda não foi consumido.
  std::span<const std::uint8_t> Restante() const { return {buf_.get() + ini_, fim_ - ini_}; }

private:
  std::shared_ptr<Transporte> t_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t ini_ = 0, fim_ = 0;
};

} // namespace tavrel::retomavel

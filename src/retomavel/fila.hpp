// Fila de bytes em blocos de tamanho fixo: acrescenta no fim, descarta do começo e copia de
// qualquer ponto sem mover nada (pendente e entrada do fluxo). Crescer não copia o que já
// está guardado, e a memória acompanha o que está na fila.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace tavrel::retomavel {

class Fila {
public:
  static constexpr std::size_t tamBloco = std::size_t{256} << 10;

  std::size_t tamanho() const { return tam_; }
  bool vazio() const { return tam_ == 0; }
  void acrescentar(std::span<const std::uint8_t> dados);
  // Copia destino.size() bytes a partir da posição desde (relativa ao começo).
  void copiar(std::size_t desde, std::span<std::uint8_t> destino) const;
  void descartar(std::size_t n);
  // Tira os primeiros destino.size() bytes.
  void retirar(std::span<std::uint8_t> destino);
  void limpar();

  // Bytes [desde, desde + n) vistos onde estão, em até dois pedaços (n ≤ tamBloco). Cada
  // bloco fica vivo enquanto alguém segura o seu dono, mesmo depois de descartado; os bytes
  // vistos não mudam enquanto estiverem na fila.
  struct Trecho {
    std::shared_ptr<const std::uint8_t[]> donoA, donoB;
    std::span<const std::uint8_t> a, b;
  };
  Trecho ver(std::size_t desde, std::size_t n) const;

private:
  // Blocos de volta para a reserva só se ninguém mais os vê; memória já tocada se reaproveita
  // sem as faltas de página de um bloco novo. Quem segura um dono (o escritor) o cria e o
  // solta sob a mesma trava que guarda a fila, então a contagem de donos é confiável.
  static constexpr std::size_t maxReserva = 16;
  void soltar(std::shared_ptr<std::uint8_t[]> bloco);

  std::deque<std::shared_ptr<std::uint8_t[]>> blocos_;
  std::vector<std::shared_ptr<std::uint8_t[]>> reserva_;
  std::size_t ini_ = 0; // posição do primeiro byte no primeiro bloco
  std::size_t tam_ = 0;
};

} // namespace tavrel::retomavel

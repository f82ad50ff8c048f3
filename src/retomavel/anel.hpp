// Buffer circular de bytes que cresce sob demanda: acrescenta no fim, descarta do começo e
// copia de qualquer ponto sem mover o resto (pendente e entrada do fluxo).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tavrel::retomavel {

class Anel {
public:
  std::size_t tamanho() const { return tam_; }
  bool vazio() const { return tam_ == 0; }
  void acrescentar(std::span<const std::uint8_t> dados);
  // Copia destino.size() bytes a partir da posição desde (relativa ao começo).
  void copiar(std::size_t desde, std::span<std::uint8_t> destino) const;
  void descartar(std::size_t n);
  // Tira os primeiros destino.size() bytes.
  void retirar(std::span<std::uint8_t> destino);
  void limpar();

  // Bytes [desde, desde + n) vistos onde estão (dois pedaços quando dão a volta). O bloco
  // fica vivo enquanto alguém segura o dono, mesmo que o anel cresça ou seja limpo; os
  // bytes vistos não mudam enquanto não forem descartados.
  struct Trecho {
    std::shared_ptr<const std::uint8_t[]> dono;
    std::span<const std::uint8_t> a, b;
  };
  Trecho ver(std::size_t desde, std::size_t n) const;

private:
  void crescer(std::size_t minimo);

  std::shared_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0; // potência de dois
  std::size_t ini_ = 0, tam_ = 0;
};

} // namespace tavrel::retomavel

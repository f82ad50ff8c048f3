/*
 * Stores a byte queue as a chain of fixed-size blocks, so growing adds a block and stored bytes
 * stay where they are. A position is ini_ plus an offset, split into block number and place inside
 * the block. Discarding hands emptied blocks to soltar, and acrescentar takes from that reserve
 * before allocating.
 */
#include "retomavel/fila.hpp"

#include <algorithm>
#include <cstring>

namespace tavrel::retomavel {

void Fila::acrescentar(std::span<const std::uint8_t> dados) {
  while (!dados.empty()) {
    std::size_t pos = ini_ + tam_;
    std::size_t bloco = pos / tamBloco, dentro = pos % tamBloco;
    // The write position falls just past the last block, either because the queue has none or
    // because the last one is full.
    if (bloco == blocos_.size()) {
      if (reserva_.empty()) {
        blocos_.emplace_back(new std::uint8_t[tamBloco]);
      } else {
        blocos_.push_back(std::move(reserva_.back()));
        reserva_.pop_back();
      }
    }
    std::size_t n = std::min(dados.size(), tamBloco - dentro);
    std::memcpy(blocos_[bloco].get() + dentro, dados.data(), n);
    tam_ += n;
    dados = dados.subspan(n);
  }
}

void Fila::copiar(std::size_t desde, std::span<std::uint8_t> destino) const {
  std::size_t pos = ini_ + desde;
  while (!destino.empty()) {
    std::size_t bloco = pos / tamBloco, dentro = pos % tamBloco;
    std::size_t n = std::min(destino.size(), tamBloco - dentro);
    std::memcpy(destino.data(), blocos_[bloco].get() + dentro, n);
    pos += n;
    destino = destino.subspan(n);
  }
}

void Fila::descartar(std::size_t n) {
  n = std::min(n, tam_);
  tam_ -= n;
  ini_ += n;
  // Blocos já lidos saem; quem ainda vê um deles (o escritor) o mantém vivo até soltar.
  while (ini_ >= tamBloco) {
    soltar(std::move(blocos_.front()));
    blocos_.pop_front();
    ini_ -= tamBloco;
  }
  // An empty queue also gives up its partly used block, so the next write starts at the beginning
  // of one.
  if (tam_ == 0 && ini_ > 0) {
    for (auto &b : blocos_)
      soltar(std::move(b));
    blocos_.clear();
    ini_ = 0;
  }
}

// Taking the pointer by value means a count of 1 is this parameter alone. A block still viewed
// through a Trecho must not be reused, or the viewed bytes would change.
void Fila::soltar(std::shared_ptr<std::uint8_t[]> bloco) {
  if (bloco.use_count() == 1 && reserva_.size() < maxReserva)
    reserva_.push_back(std::move(bloco));
}

void Fila::retirar(std::span<std::uint8_t> destino) {
  copiar(0, destino);
  descartar(destino.size());
}

void Fila::limpar() {
  blocos_.clear();
  reserva_.clear();
  ini_ = tam_ = 0;
}

Fila::Trecho Fila::ver(std::size_t desde, std::size_t n) const {
  Trecho t;
  if (n == 0)
    return t;
  std::size_t pos = ini_ + desde;
  std::size_t bloco = pos / tamBloco, dentro = pos % tamBloco;
  // From position 262000, 1000 bytes split into 144 in this block and 856 in the next.
  std::size_t na = std::min(n, tamBloco - dentro);
  t.donoA = blocos_[bloco];
  t.a = std::span<const std::uint8_t>(blocos_[bloco].get() + dentro, na);
  if (na < n) {
    t.donoB = blocos_[bloco + 1];
    t.b = std::span<const std::uint8_t>(blocos_[bloco + 1].get(), n - na);
  }
  return t;
}

} // namespace tavrel::retomavel

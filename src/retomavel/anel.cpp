/*
 * Keeps a byte queue in one circular block, where ini_ marks the first byte and tam_ the count.
 * Appending grows the block when needed, and reads split in two where the data wraps. Positions
 * are wrapped with a mask, which works only while cap_ is a power of two.
 */
#include "retomavel/anel.hpp"

#include <algorithm>
#include <cstring>

namespace tavrel::retomavel {

namespace {
// Um anel que esvazia guarda a memória para a próxima rajada (alocar de novo custa caro),
// salvo se cresceu além do uso normal (16 MiB pendentes mais uma escrita) por uma escrita
// enorme.
constexpr std::size_t capGuardada = std::size_t{32} << 20;
constexpr std::size_t capMinima = std::size_t{1} << 16;
} // namespace

// Doubling from a power of two keeps the mask valid: from 65536, a minimum of 200000 gives 262144.
void Anel::crescer(std::size_t minimo) {
  std::size_t nova = std::max(cap_, capMinima);
  while (nova < minimo)
    nova *= 2;
  std::shared_ptr<std::uint8_t[]> novo(new std::uint8_t[nova]);
  // Must run before buf_, cap_ and ini_ change, since copiar reads through them; the bytes land
  // unwrapped from index 0.
  if (tam_ > 0)
    copiar(0, std::span(novo.get(), tam_));
  buf_ = std::move(novo);
  cap_ = nova;
  ini_ = 0;
}

void Anel::acrescentar(std::span<const std::uint8_t> dados) {
  if (dados.empty())
    return;
  if (tam_ + dados.size() > cap_)
    crescer(tam_ + dados.size());
  std::size_t pos = (ini_ + tam_) & (cap_ - 1);
  std::size_t ate = std::min(dados.size(), cap_ - pos);
  std::memcpy(buf_.get() + pos, dados.data(), ate);
  if (ate < dados.size())
    std::memcpy(buf_.get(), dados.data() + ate, dados.size() - ate);
  tam_ += dados.size();
}

// The caller must keep desde plus the size within tamanho(); nothing here checks it.
void Anel::copiar(std::size_t desde, std::span<std::uint8_t> destino) const {
  if (destino.empty())
    return;
  std::size_t pos = (ini_ + desde) & (cap_ - 1);
  std::size_t ate = std::min(destino.size(), cap_ - pos);
  std::memcpy(destino.data(), buf_.get() + pos, ate);
  if (ate < destino.size())
    std::memcpy(destino.data() + ate, buf_.get(), destino.size() - ate);
}

void Anel::descartar(std::size_t n) {
  n = std::min(n, tam_);
  tam_ -= n;
  // Going back to 0 when empty lets the next burst start unwrapped.
  ini_ = tam_ == 0 ? 0 : (ini_ + n) & (cap_ - 1);
  if (tam_ == 0 && cap_ > capGuardada)
    limpar();
}

void Anel::retirar(std::span<std::uint8_t> destino) {
  copiar(0, destino);
  descartar(destino.size());
}

Anel::Trecho Anel::ver(std::size_t desde, std::size_t n) const {
  // Sharing buf_ keeps the viewed block alive if crescer or limpar later replaces it.
  Trecho t{buf_, {}, {}};
  if (n == 0)
    return t;
  std::size_t pos = (ini_ + desde) & (cap_ - 1);
  std::size_t ate = std::min(n, cap_ - pos);
  t.a = std::span<const std::uint8_t>(buf_.get() + pos, ate);
  t.b = std::span<const std::uint8_t>(buf_.get(), n - ate);
  return t;
}

void Anel::limpar() {
  buf_.reset();
  cap_ = ini_ = tam_ = 0;
}

} // namespace tavrel::retomavel

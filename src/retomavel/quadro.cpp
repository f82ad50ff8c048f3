/*
 * Turns payloads into frames and back, with two ways of reading. The stream way pulls the header
 * and then the payload through lerExato, which loops until each is complete; quadroNoComeco
 * instead inspects bytes already in memory and returns a view into them. Both check the announced
 * length against maxCarga before using it, so an oversized header causes no allocation.
 * LeitorBuffer can sit beneath the stream way, serving small reads from one larger transport read.
 */
#include "retomavel/quadro.hpp"

#include <algorithm>
#include <cstring>

#include "retomavel/erros.hpp"

namespace tavrel::retomavel {

std::uint32_t tamanhoCarga(const std::uint8_t *cab) {
  return (std::uint32_t(cab[1]) << 24) | (std::uint32_t(cab[2]) << 16) |
         (std::uint32_t(cab[3]) << 8) | std::uint32_t(cab[4]);
}

std::array<std::uint8_t, 8> u64(std::uint64_t v) {
  std::array<std::uint8_t, 8> b;
  // Filled from the last byte backwards because each step takes the low eight bits: 258 gives six
  // zeros, then 1 and 2.
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return b;
}

std::uint64_t lerU64(std::span<const std::uint8_t> carga) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 8) | carga[i];
  return v;
}

Bytes montarQuadro(std::uint8_t tipo, std::span<const std::uint8_t> carga) {
  Bytes q(tamCabecalho + carga.size());
  auto n = static_cast<std::uint32_t>(carga.size());
  q[0] = tipo;
  q[1] = static_cast<std::uint8_t>(n >> 24);
  q[2] = static_cast<std::uint8_t>(n >> 16);
  q[3] = static_cast<std::uint8_t>(n >> 8);
  q[4] = static_cast<std::uint8_t>(n);
  // An empty span may carry a null pointer, which memcpy must not be given.
  if (!carga.empty())
    std::memcpy(q.data() + tamCabecalho, carga.data(), carga.size());
  return q;
}

Erro escreverQuadro(Transporte &w, std::uint8_t tipo, std::span<const std::uint8_t> carga) {
  return w.Escrever(montarQuadro(tipo, carga));
}

Erro lerExato(Leitor &r, std::span<std::uint8_t> destino) {
  std::size_t lidos = 0;
  while (lidos < destino.size()) {
    auto n = r.Ler(destino.subspan(lidos));
    if (!n) {
      // An end before the first byte passes through unchanged, so lerQuadro can tell a close
      // between frames from a truncated one.
      if (lidos > 0 && n.erro().e(TipoErro::Fim))
        return erroFimInesperado();
      return n.erro();
    }
    lidos += *n;
  }
  return {};
}

Erro lerQuadro(Leitor &r, std::uint8_t &tipo, Bytes &carga) {
  std::array<std::uint8_t, tamCabecalho> cab;
  if (auto e = lerExato(r, cab))
    return e;
  std::uint32_t n = tamanhoCarga(cab.data());
  if (n > maxCarga)
    return Erro(std::string(textoQuadroGrande));
  tipo = cab[0];
  carga.resize(n);
  if (auto e = lerExato(r, carga)) {
    // Depois de um cabeçalho inteiro, qualquer fim é inesperado.
    return e.e(TipoErro::Fim) ? erroFimInesperado() : e;
  }
  return {};
}

Resultado<Quadro> lerQuadro(Leitor &r) {
  Quadro q;
  if (auto e = lerQuadro(r, q.tipo, q.carga))
    return e;
  return q;
}

Resultado<std::size_t> LeitorBuffer::Ler(std::span<std::uint8_t> destino) {
  if (destino.empty())
    return std::size_t{0};
  if (ini_ == fim_) {
    // Pedido grande com o buffer vazio: lê direto no destino, sem cópia a mais.
    if (destino.size() >= tamBuffer)
      return t_->Ler(destino);
    auto n = t_->Ler(std::span(buf_.get(), tamBuffer));
    if (!n)
      return n.erro();
    ini_ = 0;
    fim_ = *n;
  }
  // May return less than asked: with 10 bytes buffered and 100 wanted it gives 10, and lerExato
  // loops for the rest.
  std::size_t n = std::min(destino.size(), fim_ - ini_);
  std::memcpy(destino.data(), buf_.get() + ini_, n);
  ini_ += n;
  return n;
}

// An empty view can only mean "wait for more", since a whole frame has at least 5 bytes. With a
// payload of 3, 7 bytes give an empty view and 8 give the frame.
Resultado<std::span<const std::uint8_t>> quadroNoComeco(std::span<const std::uint8_t> b) {
  if (b.size() < tamCabecalho)
    return std::span<const std::uint8_t>{};
  std::uint32_t n = tamanhoCarga(b.data());
  if (n > maxCarga)
    return Erro(std::string(textoQuadroGrande));
  if (b.size() < tamCabecalho + n)
    return std::span<const std::uint8_t>{};
  return b.first(tamCabecalho + n);
}

} // namespace tavrel::retomavel

/*
 * Collects frames for a transport and writes them in grouped calls. Each queued frame keeps its
 * header, and up to 8 payload bytes, inline, while larger data stays in the pending queue's
 * blocks, which the batch keeps alive. Writing does not empty the batch, so limpar must run before
 * it is reused.
 */
#include "retomavel/lote.hpp"

#include <algorithm>

namespace tavrel::retomavel {

void Lote::limpar() {
  quadros_.clear();
  blocos_.clear();
}

void Lote::curto(std::uint8_t tipo, std::span<const std::uint8_t> carga) {
  auto &q = quadro(tipo, carga.size());
  q.inicio = static_cast<std::uint8_t>(carga.size());
  std::ranges::copy(carga, q.cab.data() + tamCabecalho);
}

void Lote::dados(std::uint64_t off, Fila::Trecho t) {
  // The declared length includes the 8 offset bytes: 1000 data bytes give a length of 1008, with 8
  // bytes in cab and 1000 split between a and b.
  auto &q = quadro(quadroDados, 8 + t.a.size() + t.b.size());
  std::ranges::copy(u64(off), q.cab.data() + tamCabecalho);
  q.a = t.a;
  q.b = t.b;
  // Segura os blocos vistos até o lote ser escrito (um bloco serve a vários quadros).
  for (auto *dono : {&t.donoA, &t.donoB})
    if (*dono && (blocos_.empty() || blocos_.back() != *dono))
      blocos_.push_back(std::move(*dono));
}

Erro Lote::escrever(Transporte &t, Duracao prazo) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < quadros_.size(); ++i) {
    const auto &q = quadros_[i];
    partes_.insert(partes_.end(), {std::span(q.cab.data(), tamCabecalho + q.inicio), q.a, q.b});
    bytes += tamCabecalho + q.inicio + q.a.size() + q.b.size();
    // The index test forces out the final group even when it is small.
    if (bytes < maiorChamada && i + 1 < quadros_.size())
      continue;
    t.PrazoEscrita(Relogio::now() + prazo);
    Erro e = t.EscreverPartes(partes_);
    partes_.clear();
    bytes = 0;
    if (e)
      return e;
  }
  return {};
}

Lote::Saida &Lote::quadro(std::uint8_t tipo, std::size_t carga) {
  auto &q = quadros_.emplace_back();
  auto n = static_cast<std::uint32_t>(carga);
  q.cab[0] = tipo;
  q.cab[1] = static_cast<std::uint8_t>(n >> 24);
  q.cab[2] = static_cast<std::uint8_t>(n >> 16);
  q.cab[3] = static_cast<std::uint8_t>(n >> 8);
  q.cab[4] = static_cast<std::uint8_t>(n);
  return q;
}

} // namespace tavrel::retomavel

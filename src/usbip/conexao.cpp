#include "usbip/conexao.hpp"

#include <algorithm>
#include <cstring>

namespace tavrel::usbip {

Leitor::Leitor(Conexao &c, std::size_t capacidade) : c_(c), buf_(capacidade) {}

Erro Leitor::encher() {
  // Overwrites buf_ from its start, so the old bytes must be used up first; on failure ini_ and
  // fim_ stay equal and a later call reads again.
  auto r = c_.Read(std::span(buf_));
  if (!r)
    return r.erro();
  ini_ = 0;
  fim_ = *r;
  return {};
}

Erro Leitor::lerTudo(std::span<std::uint8_t> destino) {
  std::size_t feito = 0;
  while (feito < destino.size()) {
    if (ini_ == fim_) {
      if (Erro e = encher()) {
        if (e.e(TipoErro::Fim) && feito > 0)
          return erroEOFInesperado();
        return e;
      }
    }
    // For a request of 10 with 4 bytes buffered, this pass copies 4 and the next, after encher, at
    // most 6.
    std::size_t n = std::min(destino.size() - feito, fim_ - ini_);
    std::memcpy(destino.data() + feito, buf_.data() + ini_, n);
    ini_ += n;
    feito += n;
  }
  return {};
}

Erro Leitor::lerTudo(std::vector<std::uint8_t> &destino, std::size_t n) {
  std::size_t feito = 0;
  while (feito < n) {
    if (ini_ == fim_) {
      if (Erro e = encher()) {
        if (e.e(TipoErro::Fim) && feito > 0)
          return erroEOFInesperado();
        return e;
      }
    }
    std::size_t k = std::min(n - feito, fim_ - ini_);
    destino.insert(destino.end(), buf_.begin() + static_cast<std::ptrdiff_t>(ini_),
                   buf_.begin() + static_cast<std::ptrdiff_t>(ini_ + k));
    ini_ += k;
    feito += k;
  }
  return {};
}

Resultado<std::span<const std::uint8_t>> Leitor::lerAlgum() {
  if (ini_ == fim_) {
    if (Erro e = encher())
      return e;
  }
  auto b = std::span<const std::uint8_t>(buf_).subspan(ini_, fim_ - ini_);
  // Marks the buffer as used up without clearing it, which keeps b readable until the next encher.
  ini_ = fim_;
  return b;
}

} // namespace tavrel::usbip

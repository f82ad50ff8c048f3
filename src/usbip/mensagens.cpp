#include "usbip/mensagens.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tavrel::usbip {

Erro erroEOFInesperado() { return Erro("unexpected EOF"); }

void poe16(std::uint8_t *p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void poe32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint16_t le16be(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t le32be(const std::uint8_t *p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint16_t le16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

Leitor::Leitor(Conexao &c, std::size_t capacidade) : c_(c), buf_(capacidade) {}

Erro Leitor::encher() {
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
  ini_ = fim_;
  return b;
}

Erro escreverOp(Conexao &w, std::uint16_t codigo, std::int32_t status) {
  std::array<std::uint8_t, TamanhoOp> b{};
  poe16(b.data(), VersaoUsbip);
  poe16(b.data() + 2, codigo);
  poe32(b.data() + 4, static_cast<std::uint32_t>(status));
  return w.Write(b).erro();
}

std::vector<std::uint8_t> DescricaoDispositivo::serializar(bool comInterfaces) const {
  std::vector<std::uint8_t> b(TamanhoRegistroAparelho +
                              (comInterfaces ? 4 * interfaces.size() : 0));
  std::memcpy(b.data(), path.data(), std::min<std::size_t>(path.size(), 256));
  std::memcpy(b.data() + 256, busid.data(), std::min<std::size_t>(busid.size(), 32));
  poe32(b.data() + 288, busnum);
  poe32(b.data() + 292, devnum);
  poe32(b.data() + 296, speed);
  poe16(b.data() + 300, idVendor);
  poe16(b.data() + 302, idProduct);
  poe16(b.data() + 304, bcdDevice);
  b[306] = bDeviceClass;
  b[307] = bDeviceSubClass;
  b[308] = bDeviceProtocol;
  b[309] = bConfigurationValue;
  b[310] = bNumConfigurations;
  b[311] = bNumInterfaces;
  if (comInterfaces) {
    std::size_t o = TamanhoRegistroAparelho;
    for (const auto &i : interfaces) {
      b[o] = i[0];
      b[o + 1] = i[1];
      b[o + 2] = i[2];
      o += 4; // o quarto byte fica zero
    }
  }
  return b;
}

Erro DescricaoDispositivo::escrever(Conexao &w, bool comInterfaces) const {
  return w.Write(serializar(comInterfaces)).erro();
}

Erro Analisador::consumir(std::span<const std::uint8_t> b, const AoComando &f) {
  for (;;) {
    if (noCabecalho_ < cab_.size()) {
      std::size_t n = std::min(cab_.size() - noCabecalho_, b.size());
      std::memcpy(cab_.data() + noCabecalho_, b.data(), n);
      noCabecalho_ += n;
      b = b.subspan(n);
      if (noCabecalho_ < cab_.size())
        return {};
      if (Erro e = comecar())
        return e;
    }
    // A memória cresce com os dados que de fato chegam, não com o tamanho anunciado.
    std::size_t n = std::min(faltaDados_, b.size());
    c_.Dados.insert(c_.Dados.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    faltaDados_ -= n;
    b = b.subspan(n);
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(faltaIso_, b.size()));
    faltaIso_ -= k;
    b = b.subspan(k);
    if (faltaDados_ > 0 || faltaIso_ > 0)
      return {};
    noCabecalho_ = 0;
    Comando c = std::exchange(c_, Comando{});
    if (Erro e = f(c))
      return e;
  }
}

Erro Analisador::comecar() {
  const std::uint8_t *h = cab_.data();
  c_.Tipo = le32be(h);
  c_.Seq = le32be(h + 4);
  c_.DevID = le32be(h + 8);
  c_.Direcao = le32be(h + 12);
  c_.Endpoint = le32be(h + 16);
  if (c_.Tipo == CmdUnlink)
    c_.SeqAlvo = le32be(h + 20);
  if (c_.Tipo != CmdSubmit)
    return {};
  c_.Flags = le32be(h + 20);
  std::uint32_t tamanho = le32be(h + 24);
  c_.Tamanho = static_cast<std::int32_t>(tamanho);
  c_.FrameIni = static_cast<std::int32_t>(le32be(h + 28));
  c_.Pacotes = static_cast<std::int32_t>(le32be(h + 32));
  c_.Intervalo = static_cast<std::int32_t>(le32be(h + 36));
  std::memcpy(c_.Setup.data(), h + 40, 8);
  // Também recusa os negativos, que vistos sem sinal passam do limite.
  if (tamanho > TamanhoMaximo)
    return erroEOFInesperado();
  if (c_.Direcao == 0 && c_.Tamanho > 0)
    faltaDados_ = tamanho;
  if (c_.Pacotes > 0)
    faltaIso_ = std::uint64_t(c_.Pacotes) * TamanhoDescritorIso;
  return {};
}

Erro Analisador::fim() const {
  if ((noCabecalho_ > 0 && noCabecalho_ < cab_.size()) || (faltaDados_ > 0 && !c_.Dados.empty()))
    return erroEOFInesperado();
  return erroFim();
}

void anexarRespostaSubmit(std::vector<std::uint8_t> &destino, std::uint32_t seq,
                          std::int32_t status, std::span<const std::uint8_t> dados,
                          std::uint32_t pacotes) {
  std::size_t inicio = destino.size();
  destino.resize(inicio + TamanhoCabecalhoURB + dados.size());
  std::uint8_t *b = destino.data() + inicio;
  poe32(b, RetSubmit);
  poe32(b + 4, seq);
  poe32(b + 20, static_cast<std::uint32_t>(status));
  poe32(b + 24, static_cast<std::uint32_t>(dados.size()));
  poe32(b + 32, pacotes);
  if (!dados.empty())
    std::memcpy(b + TamanhoCabecalhoURB, dados.data(), dados.size());
}

std::vector<std::uint8_t> respostaSubmit(std::uint32_t seq, std::int32_t status,
                                         std::span<const std::uint8_t> dados,
                                         std::uint32_t pacotes) {
  std::vector<std::uint8_t> b;
  anexarRespostaSubmit(b, seq, status, dados, pacotes);
  return b;
}

std::vector<std::uint8_t> respostaUnlink(std::uint32_t seq, std::int32_t status) {
  std::vector<std::uint8_t> b(TamanhoCabecalhoURB);
  poe32(b.data(), RetUnlink);
  poe32(b.data() + 4, seq);
  poe32(b.data() + 20, static_cast<std::uint32_t>(status));
  return b;
}

std::int32_t statusLinux(std::uint32_t status) {
  switch (status) {
  case UsbdSucesso:
    return StatusOk;
  case UsbdStallPid:
  case UsbdEndpointHalted:
    return StatusEPIPE;
  case UsbdBabble:
  case UsbdCancelado:
    return StatusECONNRESET;
  case UsbdAparelhoSumiu:
    return StatusESHUTDOWN;
  default:
    return StatusEPROTO;
  }
}

std::span<const std::uint8_t> recortar(std::span<const std::uint8_t> dados, std::int64_t n) {
  std::int64_t k = std::max<std::int64_t>(0, std::min<std::int64_t>(std::int64_t(dados.size()), n));
  return dados.first(static_cast<std::size_t>(k));
}

} // namespace tavrel::usbip

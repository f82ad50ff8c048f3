/*
 * Converts USB/IP messages between structs and bytes, and rebuilds commands from a stream cut at
 * arbitrary points. The escrever and ler functions mirror each other offset by offset on top of
 * the poe and le helpers. Analisador collects a header, lets comecar work out how much payload
 * follows, and hands each finished command to a callback. Replies take the opposite path:
 * respostaSubmit and respostaUnlink fill a header and anexar lays out the whole message in one
 * buffer.
 */
#include "usbip/mensagens.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "comum/conexao.hpp"

namespace tavrel::usbip {

Erro erroEOFInesperado() { return Erro("unexpected EOF"); }

void poe16(std::uint8_t *p, std::uint16_t v) {
  // High byte first: 0x0111 becomes 01 11.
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
  // Widened before shifting, because a byte of 0x80 or more shifted by 24 would not fit in a
  // signed int.
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Low byte first: 34 12 reads as 0x1234.
std::uint16_t le16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

namespace {
// Signed values travel as their two's complement bits, so -32 is written as FF FF FF E0 and leS32
// gets -32 back.
void poeS32(std::uint8_t *p, std::int32_t v) { poe32(p, static_cast<std::uint32_t>(v)); }
std::int32_t leS32(const std::uint8_t *p) { return static_cast<std::int32_t>(le32be(p)); }

// Texto num campo de tamanho fixo, cortado nele; o resto fica como está (zero).
void poeTexto(std::uint8_t *p, const std::string &s, std::size_t n) {
  std::memcpy(p, s.data(), std::min(s.size(), n));
}
// Até o primeiro zero, ou o campo inteiro.
std::string leTexto(const std::uint8_t *p, std::size_t n) {
  return std::string(p, std::find(p, p + n, 0));
}
} // namespace

void escrever(const CabecalhoOp &c, std::span<std::uint8_t, TamanhoOp> b) {
  poe16(b.data(), c.Versao);
  poe16(b.data() + 2, c.Codigo);
  poeS32(b.data() + 4, c.Status);
}

CabecalhoOp lerCabecalhoOp(std::span<const std::uint8_t, TamanhoOp> b) {
  return {le16be(b.data()), le16be(b.data() + 2), leS32(b.data() + 4)};
}

std::array<std::uint8_t, TamanhoBusID> escreverBusID(const std::string &busid) {
  // Starts zeroed because poeTexto writes only the text and leaves the padding alone.
  std::array<std::uint8_t, TamanhoBusID> b{};
  poeTexto(b.data(), busid, b.size());
  return b;
}

std::string lerBusID(std::span<const std::uint8_t, TamanhoBusID> b) {
  return leTexto(b.data(), b.size());
}

std::vector<std::uint8_t> DescricaoDispositivo::serializar(bool comInterfaces) const {
  // Zero-filled, which supplies the padding after both texts. With two interfaces the size is 312
  // + 2 * 4 = 320.
  std::vector<std::uint8_t> b(TamanhoRegistroAparelho +
                              (comInterfaces ? TamanhoRegistroInterface * interfaces.size() : 0));
  // The texts take 256 and 32 bytes, so the numbers start at 288. These offsets must match those
  // in lerRegistroAparelho.
  poeTexto(b.data(), path, 256);
  poeTexto(b.data() + 256, busid, 32);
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
      std::copy(i.begin(), i.end(), b.begin() + static_cast<std::ptrdiff_t>(o));
      o += TamanhoRegistroInterface; // o quarto byte fica zero
    }
  }
  return b;
}

DescricaoDispositivo lerRegistroAparelho(std::span<const std::uint8_t, TamanhoRegistroAparelho> b) {
  DescricaoDispositivo d;
  d.path = leTexto(b.data(), 256);
  d.busid = leTexto(b.data() + 256, 32);
  d.busnum = le32be(&b[288]);
  d.devnum = le32be(&b[292]);
  d.speed = le32be(&b[296]);
  d.idVendor = le16be(&b[300]);
  d.idProduct = le16be(&b[302]);
  d.bcdDevice = le16be(&b[304]);
  d.bDeviceClass = b[306];
  d.bDeviceSubClass = b[307];
  d.bDeviceProtocol = b[308];
  d.bConfigurationValue = b[309];
  d.bNumConfigurations = b[310];
  // Only the count is known here; d.interfaces stays empty until the caller reads the records that
  // follow.
  d.bNumInterfaces = b[311];
  return d;
}

std::array<std::uint8_t, 3>
lerRegistroInterface(std::span<const std::uint8_t, TamanhoRegistroInterface> b) {
  return {b[0], b[1], b[2]};
}

void escrever(const CabecalhoURB &c, std::span<std::uint8_t, TamanhoCabecalhoURB> destino) {
  std::uint8_t *b = destino.data();
  // The body's meaning depends on Tipo, so bytes that the chosen case does not write must go out
  // as zero and not as leftovers of destino.
  std::memset(b, 0, TamanhoCabecalhoURB);
  poe32(b, c.Tipo);
  poe32(b + 4, c.Seq);
  poe32(b + 8, c.DevID);
  poe32(b + 12, c.Direcao);
  poe32(b + 16, c.Endpoint);
  switch (c.Tipo) {
  case CmdSubmit:
    poe32(b + 20, c.Flags);
    poeS32(b + 24, c.Tamanho);
    poeS32(b + 28, c.FrameIni);
    poeS32(b + 32, c.Pacotes);
    poeS32(b + 36, c.Intervalo);
    // Copied byte by byte without swapping, since the setup packet keeps the USB byte order.
    std::memcpy(b + 40, c.Setup.data(), c.Setup.size());
    break;
  case CmdUnlink:
    poe32(b + 20, c.SeqAlvo);
    break;
  case RetSubmit:
    poeS32(b + 20, c.Status);
    poe32(b + 24, c.Real);
    poeS32(b + 28, c.FrameIni);
    poeS32(b + 32, c.Pacotes);
    poeS32(b + 36, c.Erros);
    break;
  case RetUnlink:
    poeS32(b + 20, c.Status);
    break;
  }
}

CabecalhoURB lerCabecalhoURB(std::span<const std::uint8_t, TamanhoCabecalhoURB> bytes) {
  const std::uint8_t *b = bytes.data();
  CabecalhoURB c;
  c.Tipo = le32be(b);
  c.Seq = le32be(b + 4);
  c.DevID = le32be(b + 8);
  c.Direcao = le32be(b + 12);
  c.Endpoint = le32be(b + 16);
  // Offset 20 holds flags, a target sequence number or a status depending on Tipo, so this switch
  // must stay in step with the one in escrever. An unknown Tipo keeps the defaults in the body
  // fields.
  switch (c.Tipo) {
  case CmdSubmit:
    c.Flags = le32be(b + 20);
    c.Tamanho = leS32(b + 24);
    c.FrameIni = leS32(b + 28);
    c.Pacotes = leS32(b + 32);
    c.Intervalo = leS32(b + 36);
    std::memcpy(c.Setup.data(), b + 40, c.Setup.size());
    break;
  case CmdUnlink:
    c.SeqAlvo = le32be(b + 20);
    break;
  case RetSubmit:
    c.Status = leS32(b + 20);
    c.Real = le32be(b + 24);
    c.FrameIni = leS32(b + 28);
    c.Pacotes = leS32(b + 32);
    c.Erros = leS32(b + 36);
    break;
  case RetUnlink:
    c.Status = leS32(b + 20);
    break;
  }
  return c;
}

void escrever(const DescritorIso &d, std::span<std::uint8_t, TamanhoDescritorIso> destino) {
  poe32(destino.data(), d.Deslocamento);
  poe32(destino.data() + 4, d.Tamanho);
  poe32(destino.data() + 8, d.Real);
  poeS32(destino.data() + 12, d.Status);
}

DescritorIso lerDescritorIso(std::span<const std::uint8_t, TamanhoDescritorIso> b) {
  return {le32be(b.data()), le32be(b.data() + 4), le32be(b.data() + 8), leS32(b.data() + 12)};
}

void anexar(std::vector<std::uint8_t> &destino, const CabecalhoURB &c,
            std::span<const std::uint8_t> dados, std::span<const DescritorIso> iso) {
  // Kept as an offset because resize may move the storage; the pointer is taken only afterwards.
  std::size_t inicio = destino.size();
  // One resize for the whole message: a header with 100 data bytes and 2 descriptors adds 48 + 100
  // + 32 = 180 bytes.
  destino.resize(inicio + TamanhoCabecalhoURB + dados.size() + iso.size() * TamanhoDescritorIso);
  std::uint8_t *b = destino.data() + inicio;
  escrever(c, std::span<std::uint8_t, TamanhoCabecalhoURB>(b, TamanhoCabecalhoURB));
  b += TamanhoCabecalhoURB;
  // An empty span may have a null pointer, which memcpy does not accept even for zero bytes.
  if (!dados.empty())
    std::memcpy(b, dados.data(), dados.size());
  b += dados.size();
  for (const auto &d : iso) {
    escrever(d, std::span<std::uint8_t, TamanhoDescritorIso>(b, TamanhoDescritorIso));
    b += TamanhoDescritorIso;
  }
}

Erro Analisador::consumir(std::span<const std::uint8_t> b, const AoComando &f) {
  for (;;) {
    // noCabecalho_ stays at 48 while payload is pending, so later calls skip this block and
    // comecar runs once per command.
    if (noCabecalho_ < cab_.size()) {
      std::size_t n = std::min(cab_.size() - noCabecalho_, b.size());
      std::memcpy(cab_.data() + noCabecalho_, b.data(), n);
      noCabecalho_ += n;
      b = b.subspan(n);
      // b ran out inside the header; the part received waits in cab_ for the next call.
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
    // Skips descriptor bytes without storing them. While data is still missing b is already empty,
    // so k is 0 and the order data, then descriptors, holds. Taking the minimum in 64 bits makes
    // the cast fit, as the result never exceeds b.size().
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(faltaIso_, b.size()));
    faltaIso_ -= k;
    b = b.subspan(k);
    // Something is still missing, which means b is used up.
    if (faltaDados_ > 0 || faltaIso_ > 0)
      return {};
    noCabecalho_ = 0;
    // The state is reset before f runs, so even if f fails the parser stands at a message
    // boundary; the rest of b is then not consumed. Swapping in a fresh Comando also keeps one
    // command's Dados out of the next.
    Comando c = std::exchange(c_, Comando{});
    if (Erro e = f(c))
      return e;
  }
}

// Runs when cab_ is full and sets how many bytes must follow. Both counters are zero on entry, so
// a command other than CmdSubmit is complete with its header alone.
Erro Analisador::comecar() {
  static_cast<CabecalhoURB &>(c_) = lerCabecalhoURB(cab_);
  if (c_.Tipo != CmdSubmit)
    return {};
  // Também recusa os negativos, que vistos sem sinal passam do limite.
  if (static_cast<std::uint32_t>(c_.Tamanho) > TamanhoMaximo)
    return erroEOFInesperado();
  // Only an OUT submit carries data here. For an IN submit of 512, Tamanho is the amount asked
  // for, and no data bytes follow the header.
  if (c_.Direcao == 0 && c_.Tamanho > 0)
    faltaDados_ = static_cast<std::size_t>(c_.Tamanho);
  // Lidos e descartados: o motor recusa os isócronos.
  if (c_.Pacotes > 0)
    faltaIso_ = std::uint64_t(c_.Pacotes) * TamanhoDescritorIso;
  return {};
}

Erro Analisador::fim() const {
  // Stopping after 20 of the 48 header bytes, or after 10 of 64 data bytes, is a cut message;
  // stopping with no data byte received yet counts as a normal end.
  if ((noCabecalho_ > 0 && noCabecalho_ < cab_.size()) || (faltaDados_ > 0 && !c_.Dados.empty()))
    return erroEOFInesperado();
  return erroFim();
}

std::vector<std::uint8_t> respostaSubmit(std::uint32_t seq, std::int32_t status,
                                         std::span<const std::uint8_t> dados,
                                         std::int32_t pacotes) {
  std::vector<std::uint8_t> b;
  anexar(b,
         {.Tipo = RetSubmit,
          .Seq = seq,
          .Pacotes = pacotes,
          .Status = status,
          .Real = static_cast<std::uint32_t>(dados.size())},
         dados);
  return b;
}

std::vector<std::uint8_t> respostaUnlink(std::uint32_t seq, std::int32_t status) {
  std::vector<std::uint8_t> b;
  // Has no payload, so the message is the 48-byte header alone.
  anexar(b, {.Tipo = RetUnlink, .Seq = seq, .Status = status});
  return b;
}

std::int32_t statusLinux(std::uint32_t status) {
  using namespace usbdk;
  // Several capture states share one Linux status, so the mapping cannot be reversed; states not
  // listed become StatusEPROTO.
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
  // Compared as signed, so a negative n gives an empty span instead of a huge size. For 10 bytes,
  // n = 4 gives 4, n = 20 gives 10 and n = -1 gives 0.
  std::int64_t k = std::max<std::int64_t>(0, std::min<std::int64_t>(std::int64_t(dados.size()), n));
  return dados.first(static_cast<std::size_t>(k));
}

} // namespace tavrel::usbip

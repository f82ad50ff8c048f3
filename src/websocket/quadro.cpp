/*
 * Writes and parses WebSocket frames without doing any input or output itself. Montar appends one
 * complete frame to a string. Consumir is a state machine that alternates between gathering a
 * header in cab_ and passing on payload; lerCabecalho validates each full header and sets up the
 * payload state. All progress lives in the Leitor, so a frame may be split at any byte between
 * calls. After an error the state is not restored, so the Leitor must not be used again.
 */
#include "websocket/quadro.hpp"

#include <algorithm>
#include <cstring>

namespace tavrel::websocket {

namespace {

// XOR com a máscara, começando na posição pos da carga: oito bytes por vez, depois o resto.
void aplicarMascara(std::uint8_t *d, std::size_t n, const Mascara &mascara, std::uint64_t pos) {
  // Rotates the mask so that m8[0] matches pos: with pos 5, m8 starts at mascara[1]. Eight is a
  // multiple of four, so the same block fits every step, and memcpy avoids unaligned access.
  std::uint8_t m8[8];
  for (int i = 0; i < 8; ++i)
    m8[i] = mascara[(pos + static_cast<std::uint64_t>(i)) % 4];
  std::uint64_t m;
  std::memcpy(&m, m8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, d + i, 8);
    v ^= m;
    std::memcpy(d + i, &v, 8);
  }
  for (; i < n; ++i)
    d[i] ^= m8[i % 8];
}

} // namespace

void Montar(std::string &saida, Opcode op, std::span<const std::span<const std::uint8_t>> partes,
            const std::optional<Mascara> &mascara, bool fin) {
  std::uint64_t n = 0;
  for (auto p : partes)
    n += p.size();
  const std::uint8_t bitMascara = mascara ? 0x80 : 0;
  // Largest header: 2 bytes, 8 of extended length and 4 of mask.
  std::uint8_t cab[14];
  std::size_t k = 0;
  cab[k++] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | op);
  if (n < 126) {
    cab[k++] = static_cast<std::uint8_t>(bitMascara | n);
  } else if (n <= 0xFFFF) {
    // For n = 300 the length goes out as 126, 0x01, 0x2C, high byte first.
    cab[k++] = bitMascara | 126;
    cab[k++] = static_cast<std::uint8_t>(n >> 8);
    cab[k++] = static_cast<std::uint8_t>(n);
  } else {
    cab[k++] = bitMascara | 127;
    for (int s = 56; s >= 0; s -= 8)
      cab[k++] = static_cast<std::uint8_t>(n >> s);
  }
  if (mascara) {
    std::memcpy(cab + k, mascara->data(), 4);
    k += 4;
  }
  // Taken before appending, so only this frame's payload is masked and earlier contents of saida
  // stay intact. The parts must not point into saida, because reserve may move it.
  const std::size_t inicio = saida.size() + k;
  saida.reserve(inicio + n);
  saida.append(reinterpret_cast<const char *>(cab), k);
  for (auto p : partes)
    saida.append(reinterpret_cast<const char *>(p.data()), p.size());
  if (mascara)
    aplicarMascara(reinterpret_cast<std::uint8_t *>(saida.data()) + inicio, n, *mascara, 0);
}

// Expects the whole header in cab_. Control frames may come between the fragments of a message, so
// they leave emMensagem_, tipo_ and mensagem_ alone.
Erro Leitor::lerCabecalho() {
  const bool fin = cab_[0] & 0x80;
  const auto op = static_cast<Opcode>(cab_[0] & 0x0F);
  if (cab_[0] & 0x70)
    return Erro("websocket: bits reservados sem extensao");
  std::uint64_t n = cab_[1] & 0x7F;
  std::size_t k = 2;
  if (n == 126) {
    n = (std::uint64_t{cab_[2]} << 8) | cab_[3];
    k = 4;
  } else if (n == 127) {
    n = 0;
    for (k = 2; k < 10; ++k)
      n = (n << 8) | cab_[k];
    if (n >> 63)
      return Erro("websocket: tamanho invalido");
  }
  if (mascarados_)
    std::memcpy(mascara_.data(), cab_.data() + k, 4);
  switch (op) {
  case Fechamento:
  case Ping:
  case Pong:
    if (!fin || n > 125)
      return Erro("websocket: quadro de controle invalido");
    controle_.clear();
    break;
  case Continuacao:
    if (!emMensagem_)
      return Erro("websocket: continuacao sem mensagem");
    break;
  case Texto:
  case Binario:
    if (emMensagem_)
      return Erro("websocket: mensagem nova no meio de outra");
    tipo_ = op;
    mensagem_ = 0;
    primeiro_ = true;
    break;
  default:
    return Erro("websocket: opcode desconhecido");
  }
  if (op == Continuacao || op == Texto || op == Binario) {
    // mensagem_ never exceeds limite_, so the subtraction cannot wrap. With a limit of 100 and 60
    // already counted, a frame of 50 fails because 50 > 40, before any of its payload is
    // delivered.
    if (n > limite_ - mensagem_)
      return Erro("websocket: mensagem maior que o limite");
    mensagem_ += n;
    emMensagem_ = !fin;
  }
  op_ = op;
  finQuadro_ = fin;
  resta_ = n;
  posCarga_ = 0;
  naCarga_ = true;
  temCab_ = 0;
  return {};
}

Erro Leitor::Consumir(std::span<std::uint8_t> b, const AoDados &aoDados,
                      std::vector<Controle> &controles) {
  // The second condition gives an empty frame its turn when its header used up the last bytes of
  // b; otherwise it would wait for the next call.
  while (!b.empty() || (naCarga_ && resta_ == 0)) {
    if (!naCarga_) {
      // Cabeçalho: 2 bytes, mais 2 ou 8 de tamanho e 4 de máscara quando houver.
      std::size_t precisa = 2;
      if (temCab_ >= 2) {
        const int len7 = cab_[1] & 0x7F;
        precisa += len7 == 127 ? 8 : len7 == 126 ? 2 : 0;
        precisa += (cab_[1] & 0x80) ? 4 : 0;
      }
      std::size_t n = std::min(precisa - temCab_, b.size());
      std::memcpy(cab_.data() + temCab_, b.data(), n);
      temCab_ += n;
      b = b.subspan(n);
      // Either b ran out, or the first two bytes have just shown that more are needed; the next
      // turn recomputes precisa.
      if (temCab_ < precisa)
        continue;
      if (temCab_ == 2) {
        // A máscara errada para este lado já é erro, sem esperar o resto do cabeçalho.
        if (bool(cab_[1] & 0x80) != mascarados_)
          return Erro(mascarados_ ? "websocket: quadro do cliente sem mascara"
                                  : "websocket: quadro do servidor mascarado");
        if ((cab_[1] & 0x7F) >= 126 || mascarados_)
          continue; // ainda falta o tamanho estendido ou a máscara
      }
      if (Erro e = lerCabecalho())
        return e;
      continue;
    }
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(resta_, b.size()));
    auto pedaco = b.first(n);
    b = b.subspan(n);
    // posCarga_ keeps the mask aligned across pieces: if the first brought 5 bytes, the next
    // starts at mask byte 1.
    if (mascarados_)
      aplicarMascara(pedaco.data(), n, mascara_, posCarga_);
    posCarga_ += n;
    resta_ -= n;
    if (op_ >= Fechamento) {
      controle_.append(reinterpret_cast<const char *>(pedaco.data()), pedaco.size());
    } else if (n > 0 || resta_ == 0) {
      // Um quadro vazio ainda conta: pode abrir ou fechar a mensagem.
      const bool fim = resta_ == 0 && finQuadro_;
      // The piece points into the caller's buffer, so aoDados must copy what it wants to keep. A
      // 10-byte single-frame message arriving as 4 and 6 gives inicio on the first piece and fim
      // on the second.
      aoDados(Pedaco{tipo_, primeiro_, fim, pedaco});
      primeiro_ = false;
    }
    if (resta_ == 0) {
      naCarga_ = false;
      // Delivered only when complete; lerCabecalho clears controle_ before the next control frame,
      // so moving it out here is fine.
      if (op_ >= Fechamento)
        controles.push_back({op_, std::move(controle_)});
    }
  }
  return {};
}

} // namespace tavrel::websocket

// Par de conexões ligadas (socketpair) e ajudantes para montar e ler mensagens cruas.
#pragma once

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <array>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "retomavel/fluxo.hpp"
#include "retomavel/memoria.hpp"
#include "usbip/conexao_tcp.hpp"
#include "usbip/mensagens.hpp"

namespace tavrel::usbip::teste {

// Um par de sockets (só Read); ou, com fluxos, dois fluxos retomáveis ligados em memória,
// que entregam direto a quem pedir.
struct Par {
  std::shared_ptr<Conexao> servidor, cliente;
  explicit Par(bool fluxos = false) {
    if (fluxos) {
      auto t = retomavel::criarParMemoria();
      auto a = retomavel::Fluxo::Novo(std::chrono::seconds(60));
      auto b = retomavel::Fluxo::Novo(std::chrono::seconds(60));
      auto outro = std::async(std::launch::async, [&] { return b->Conectar(t.b); });
      if (a->Conectar(t.a) || outro.get())
        std::abort();
      servidor = a;
      cliente = b;
      return;
    }
#ifdef _WIN32
    // Sem socketpair no Winsock: uma conexão TCP de loopback de verdade.
    auto escuta = EscutaTCP::Abrir(0);
    if (!escuta)
      std::abort();
    auto c = ConectarTCP("127.0.0.1", (*escuta)->Porta());
    auto s = (*escuta)->Aceitar();
    if (!c || !s)
      std::abort();
    servidor = std::shared_ptr<ConexaoTCP>(std::move(*s));
    cliente = std::shared_ptr<ConexaoTCP>(std::move(*c));
#else
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
      std::abort();
    servidor = std::make_shared<ConexaoTCP>(fds[0]);
    cliente = std::make_shared<ConexaoTCP>(fds[1]);
#endif
  }
};

using Bytes = std::vector<std::uint8_t>;

inline Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes be32(std::uint32_t v) {
  Bytes b(4);
  poe32(b.data(), v);
  return b;
}

struct Submit {
  std::uint32_t seq = 1;
  std::uint32_t direcao = 0;
  std::uint32_t ep = 0;
  std::uint32_t tamanho = 0;
  std::uint32_t pacotes = 0xFFFFFFFF;
  std::array<std::uint8_t, 8> setup{};
  Bytes dados;
  Bytes bytes() const {
    Bytes b(48);
    poe32(b.data(), CmdSubmit);
    poe32(b.data() + 4, seq);
    poe32(b.data() + 12, direcao);
    poe32(b.data() + 16, ep);
    poe32(b.data() + 20, 0x200);
    poe32(b.data() + 24, tamanho);
    poe32(b.data() + 28, 7);
    poe32(b.data() + 32, pacotes);
    poe32(b.data() + 36, 4);
    std::memcpy(b.data() + 40, setup.data(), 8);
    return b + dados;
  }
};

inline Bytes unlink(std::uint32_t seq, std::uint32_t alvo) {
  Bytes b(48);
  poe32(b.data(), CmdUnlink);
  poe32(b.data() + 4, seq);
  poe32(b.data() + 20, alvo);
  return b;
}

inline Bytes opReq(std::uint16_t codigo) {
  Bytes b(8);
  poe16(b.data(), VersaoUsbip);
  poe16(b.data() + 2, codigo);
  return b;
}

inline Bytes busid(const std::string &s) {
  Bytes b(32);
  std::memcpy(b.data(), s.data(), std::min<std::size_t>(s.size(), 32));
  return b;
}

// Lê exatamente n bytes (ou menos, se o fluxo acabar).
inline Bytes lerN(Conexao &c, std::size_t n) {
  Bytes b(n);
  std::size_t feito = 0;
  while (feito < n) {
    auto r = c.Read(std::span(b).subspan(feito));
    if (!r)
      break;
    feito += *r;
  }
  b.resize(feito);
  return b;
}

// Lê até o fim do fluxo.
inline Bytes lerTudo(Conexao &c) {
  Bytes b;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto r = c.Read(buf);
    if (!r)
      return b;
    b.insert(b.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

struct Ret {
  std::uint32_t comando, seq;
  std::int32_t status;
  std::uint32_t actual, pacotes;
  Bytes dados;
};

// Lê um RET_SUBMIT/RET_UNLINK; dados quando comDados e actual > 0.
inline Ret lerRet(Conexao &c, bool comDados) {
  Bytes h = lerN(c, 48);
  if (h.size() < 48)
    return {0, 0, 0, 0, 0, {}};
  Ret r{le32be(&h[0]),  le32be(&h[4]),  std::int32_t(le32be(&h[20])),
        le32be(&h[24]), le32be(&h[32]), {}};
  if (comDados && r.comando == RetSubmit && r.actual > 0)
    r.dados = lerN(c, r.actual);
  return r;
}

} // namespace tavrel::usbip::teste

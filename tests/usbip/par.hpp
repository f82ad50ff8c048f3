// Par de conexões ligadas (socketpair) e ajudantes para montar e ler mensagens cruas.
#pragma once

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <array>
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

// Os comandos vêm do codec: o formato dos bytes é conferido à parte, contra imagens conhecidas.
struct Submit {
  std::uint32_t seq = 1;
  std::uint32_t direcao = 0;
  std::uint32_t ep = 0;
  std::uint32_t tamanho = 0;
  std::int32_t pacotes = PacotesNenhum;
  std::array<std::uint8_t, 8> setup{};
  Bytes dados;
  Bytes bytes() const {
    Bytes b;
    anexar(b,
           {.Tipo = CmdSubmit,
            .Seq = seq,
            .Direcao = direcao,
            .Endpoint = ep,
            .Flags = 0x200,
            .Tamanho = std::int32_t(tamanho),
            .FrameIni = 7,
            .Pacotes = pacotes,
            .Intervalo = 4,
            .Setup = setup},
           dados);
    return b;
  }
};

inline Bytes unlink(std::uint32_t seq, std::uint32_t alvo) {
  Bytes b;
  anexar(b, {.Tipo = CmdUnlink, .Seq = seq, .SeqAlvo = alvo});
  return b;
}

inline Bytes opReq(std::uint16_t codigo) {
  Bytes b(TamanhoOp);
  escrever(CabecalhoOp{.Codigo = codigo}, std::span<std::uint8_t, TamanhoOp>(b));
  return b;
}

inline Bytes busid(const std::string &s) {
  auto b = escreverBusID(s);
  return Bytes(b.begin(), b.end());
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

// Um RET_SUBMIT/RET_UNLINK; dados quando comDados e actual_length > 0.
inline URB lerRet(Conexao &c, bool comDados) {
  Bytes h = lerN(c, TamanhoCabecalhoURB);
  URB r;
  if (h.size() < TamanhoCabecalhoURB)
    return r;
  static_cast<CabecalhoURB &>(r) =
      lerCabecalhoURB(std::span<const std::uint8_t, TamanhoCabecalhoURB>(h));
  if (comDados && r.Tipo == RetSubmit && r.Real > 0)
    r.Dados = lerN(c, r.Real);
  return r;
}

} // namespace tavrel::usbip::teste

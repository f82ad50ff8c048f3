/*
 * Checks the byte layout of frames, reading them from a stream, and the queue that holds bytes in
 * blocks. Frames are built by hand or with montarQuadro, pushed through one end of an in-memory
 * pair and read by lerQuadro from the other. The queue runs the same random operations as a
 * std::deque, and the two must agree after each step.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "auxiliares.hpp"
#include "retomavel/fila.hpp"

namespace tavrel::retomavel::teste {

TEST(Quadro, LayoutBigEndian) {
  EXPECT_EQ(u64(0x0102030405060708ull), (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(lerU64(u64(0xFFEEDDCCBBAA9988ull)), 0xFFEEDDCCBBAA9988ull);
  EXPECT_EQ(montarQuadro(quadroFim, {}), (Bytes{5, 0, 0, 0, 0}));
  // 300 is 0x012C, so the length bytes are 0, 0, 1, 0x2C, and a wrong byte order cannot go
  // unnoticed.
  Bytes carga(300, 0xAB);
  Bytes q = montarQuadro(quadroDados, carga);
  ASSERT_EQ(q.size(), 305u);
  EXPECT_EQ((Bytes{q.begin(), q.begin() + 5}), (Bytes{2, 0, 0, 1, 0x2C}));
  EXPECT_EQ(Bytes(q.begin() + 5, q.end()), carga);
}

// Cabeçalho anunciando n bytes seguido de m bytes de carga.
Bytes cabecalho(std::uint32_t n, std::size_t m, std::uint8_t tipo = quadroDados) {
  Bytes q(5 + m, 0x5A);
  q[0] = tipo;
  // Writes the length from the highest byte down: 32833 is 0x8041 and becomes 0, 0, 0x80, 0x41.
  for (int i = 0; i < 4; ++i)
    q[1 + i] = std::uint8_t(n >> (24 - 8 * i));
  return q;
}

TEST(Quadro, LerQuadroLimitesEFins) {
  struct Caso {
    const char *nome;
    Bytes entrada;
    bool ok;
    std::size_t carga; // tamanho esperado da carga quando ok
    const char *erro;  // texto esperado quando não ok
  };
  const std::vector<Caso> casos = {
      {"no limite", cabecalho(32832, 32832), true, 32832, ""},
      {"um acima do limite, sem carga nenhuma", cabecalho(32833, 0), false, 0,
       "quadro grande demais"},
      {"fim de tamanho zero: 5 bytes", cabecalho(0, 0, quadroFim), true, 0, ""},
      {"vazio", {}, false, 0, "fim do fluxo"},
      {"cabecalho pela metade", {2, 0, 0}, false, 0, "fim inesperado do fluxo"},
      {"carga pela metade", cabecalho(10, 4), false, 0, "fim inesperado do fluxo"},
      {"cabecalho sem carga", cabecalho(10, 0), false, 0, "fim inesperado do fluxo"},
  };
  for (const auto &c : casos) {
    SCOPED_TRACE(c.nome);
    // Leituras de 3 bytes por vez: o quadro tem de ser montado de vários pedaços.
    auto par = criarParMemoria(1 << 20);
    par.a->Fatiar(3);
    ASSERT_FALSE(par.a->Escrever(c.entrada));
    // Closing the writing end makes truncated input finish with an error. Ending before any byte
    // is a plain end of stream; ending inside a header or payload is an unexpected one.
    par.a->Fechar();
    auto q = lerQuadro(*par.b);
    ASSERT_EQ(q.ok(), c.ok) << q.erro().texto();
    if (c.ok) {
      EXPECT_EQ(q->carga.size(), c.carga);
    } else {
      EXPECT_EQ(q.erro().texto(), c.erro);
    }
  }
}

// The oversized frame is refused after its 5 header bytes, so the next read starts right at the
// end frame.
TEST(Quadro, GrandeDemaisNaoLeACarga) {
  auto par = criarParMemoria(1 << 20);
  Bytes dois = cabecalho(32833, 0);
  Bytes fim = montarQuadro(quadroFim, {});
  dois.insert(dois.end(), fim.begin(), fim.end());
  ASSERT_FALSE(par.a->Escrever(dois));
  EXPECT_EQ(lerQuadro(*par.b).erro().texto(), "quadro grande demais");
  auto q = lerQuadro(*par.b);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->tipo, quadroFim);
}

// A fila em blocos contra uma fila de referência, com pedaços que cruzam blocos.
TEST(Fila, ConfereComReferencia) {
  Fila fila;
  std::deque<std::uint8_t> ref;
  // A fixed seed repeats the same sequence on each run, so the step number in a failure message
  // can be reproduced.
  std::mt19937 rng(7);
  std::uint8_t proximo = 0;
  for (int passo = 0; passo < 3000; ++passo) {
    int op = rng() % 3;
    if (op == 0) {
      Bytes d(rng() % 40000);
      for (auto &b : d)
        b = proximo++;
      fila.acrescentar(d);
      ref.insert(ref.end(), d.begin(), d.end());
    } else if (op == 1 && !ref.empty()) {
      // The extra one allows discarding everything, leaving the queue empty.
      std::size_t n = rng() % (ref.size() + 1);
      fila.descartar(n);
      ref.erase(ref.begin(), ref.begin() + n);
    } else if (!ref.empty()) {
      std::size_t desde = rng() % ref.size();
      // The length ranges from zero to all that remains after desde, so the copy never runs past
      // the end.
      Bytes d(rng() % (ref.size() - desde + 1));
      fila.copiar(desde, d);
      ASSERT_TRUE(std::equal(d.begin(), d.end(), ref.begin() + desde)) << "passo " << passo;
      // A vista sem cópia (até um quadro de dados) mostra os mesmos bytes.
      auto t = fila.ver(desde, std::min<std::size_t>(d.size(), 32768));
      Bytes visto(t.a.begin(), t.a.end());
      visto.insert(visto.end(), t.b.begin(), t.b.end());
      ASSERT_TRUE(std::equal(visto.begin(), visto.end(), ref.begin() + desde)) << "passo " << passo;
    }
    ASSERT_EQ(fila.tamanho(), ref.size());
  }
}

} // namespace tavrel::retomavel::teste

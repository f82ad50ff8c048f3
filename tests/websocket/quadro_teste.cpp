// Quadros WebSocket dos dois lados: montagem, leitura em pedaços, controles e recusas.
#include <gtest/gtest.h>

#include <algorithm>

#include "websocket/quadro.hpp"

namespace tavrel::websocket {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Quadro como o servidor manda (sem máscara); len7 força a forma do tamanho.
Bytes doServidor(std::uint8_t b0, const std::string &carga, int len7 = -1) {
  Bytes q{b0};
  auto n = carga.size();
  // Forcing 127 writes even a short payload with the 8-byte length, high byte first: "fim" gives
  // 127, seven zeros and 3.
  if (len7 == 127 || (len7 < 0 && n > 0xFFFF)) {
    q.push_back(127);
    for (int s = 56; s >= 0; s -= 8)
      q.push_back(std::uint8_t(std::uint64_t(n) >> s));
  } else if (len7 == 126 || (len7 < 0 && n >= 126)) {
    // High byte first: 300 becomes 126, 0x01, 0x2C.
    for (std::uint8_t b : {std::uint8_t{126}, std::uint8_t(n >> 8), std::uint8_t(n)})
      q.push_back(b);
  } else {
    q.push_back(std::uint8_t(n));
  }
  q.insert(q.end(), carga.begin(), carga.end());
  return q;
}

struct Lido {
  std::string dados;
  std::vector<Leitor::Controle> controles;
  Erro erro;
};

// Consome em pedaços de `pedaco` bytes.
Lido consumir(Bytes b, std::size_t pedaco, std::uint64_t limite = 1 << 20) {
  // One reader for all the pieces, since a frame cut by a piece boundary is carried over inside
  // it. Without a second argument it reads as the client, which expects unmasked frames.
  Leitor l(limite);
  Lido r;
  for (std::size_t i = 0; i < b.size() && !r.erro; i += pedaco) {
    auto n = std::min(pedaco, b.size() - i);
    r.erro = l.Consumir(
        std::span(b.data() + i, n),
        [&](const Leitor::Pedaco &p) {
          if (p.tipo == Binario)
            r.dados.append(p.dados.begin(), p.dados.end());
        },
        r.controles);
  }
  return r;
}

TEST(QuadroWS, MontarMascaraECodificaOTamanhoNasTresFormas) {
  const std::array<std::uint8_t, 4> m{0x11, 0x22, 0x33, 0x44};
  // Sizes on both sides of each change of form: 125 is the last to fit in the 7-bit field, 126 to
  // 65535 take 16 bits, and 65536 upwards take 64.
  for (std::size_t n : {0, 1, 125, 126, 65535, 65536, 70001}) {
    // Two parts, one payload. For n = 125 the first has 62 bytes, so the second starts at mask
    // byte 62 % 4 = 2: a mask restarted for each part would show in the comparison below.
    Bytes a(n / 2), b(n - n / 2);
    for (std::size_t i = 0; i < n; ++i)
      (i < a.size() ? a[i] : b[i - a.size()]) = std::uint8_t(i * 13);
    const std::span<const std::uint8_t> partes[] = {a, b};
    std::string q = "x"; // acrescenta, não sobrescreve
    Montar(q, Binario, partes, m);
    ASSERT_EQ(q[0], 'x');
    auto *p = reinterpret_cast<const std::uint8_t *>(q.data()) + 1;
    EXPECT_EQ(p[0], 0x82) << n;
    EXPECT_TRUE(p[1] & 0x80) << n;
    // Header without the mask key: 2 bytes, plus 2 or 8 of extended length. The key takes the next
    // 4, and the payload starts at cab + 4.
    std::size_t cab = n < 126 ? 2 : n <= 0xFFFF ? 4 : 10;
    std::uint64_t lido = p[1] & 0x7F;
    if (lido == 126)
      lido = (p[2] << 8) | p[3];
    if (lido == 127) {
      lido = 0;
      for (int i = 2; i < 10; ++i)
        lido = (lido << 8) | p[i];
    }
    EXPECT_EQ(lido, n);
    ASSERT_EQ(q.size(), 1 + cab + 4 + n);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), p + cab));
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(std::uint8_t(p[cab + 4 + i] ^ m[i % 4]), std::uint8_t(i * 13)) << n << " " << i;
  }
}

TEST(QuadroWS, LeitorJuntaFragmentosSeparaTextoEJuntaControles) {
  Bytes b;
  auto mais = [&](Bytes q) { b.insert(b.end(), q.begin(), q.end()); };
  mais(doServidor(0x82, "abc"));                 // binária inteira
  mais(doServidor(0x81, "texto a parte"));       // texto: este consumidor só junta binário
  mais(doServidor(0x02, std::string(300, 'd'))); // sem FIN, tamanho de 16 bits
  mais(doServidor(0x89, "oi"));                  // ping no meio da mensagem fragmentada
  mais(doServidor(0x80, "fim", 127));            // continuação final, tamanho de 64 bits
  mais(doServidor(0x8A, ""));                    // pong vazio
  mais(doServidor(0x88, "\x03\xe8"));            // fechamento
  const std::string esperado = "abc" + std::string(300, 'd') + "fim";
  // Pieces of one byte cut inside every header and length field; the result must be the same as
  // with everything at once.
  for (std::size_t pedaco : {std::size_t{1}, std::size_t{3}, std::size_t{7}, b.size()}) {
    auto r = consumir(b, pedaco);
    EXPECT_FALSE(r.erro) << r.erro.texto();
    EXPECT_EQ(r.dados, esperado) << pedaco;
    // Controls pile up over the calls in arrival order, and the ping inside the fragmented message
    // does not break it: the data around it still joins up.
    ASSERT_EQ(r.controles.size(), 3u) << pedaco;
    EXPECT_EQ(r.controles[0].op, Ping);
    EXPECT_EQ(r.controles[0].carga, "oi");
    EXPECT_EQ(r.controles[1].op, Pong);
    EXPECT_EQ(r.controles[2].op, Fechamento);
    EXPECT_EQ(r.controles[2].carga, "\x03\xe8");
  }
}

TEST(QuadroWS, LeitorRecusaOQueOProtocoloNaoPermite) {
  struct Caso {
    const char *nome;
    Bytes quadros;
    std::uint64_t limite;
  };
  auto junta = [](std::initializer_list<Bytes> qs) {
    Bytes b;
    for (auto &q : qs)
      b.insert(b.end(), q.begin(), q.end());
    return b;
  };
  Bytes mascarado = doServidor(0x82, "ab");
  // Only the mask bit is set and no key is added; the bit alone has to be enough for the client to
  // refuse.
  mascarado[1] |= 0x80;
  // The top bit of the 64-bit length is set and no payload follows, so the refusal must come from
  // the header.
  Bytes enorme{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0};
  const Caso casos[] = {
      {"mascarado", mascarado, 1 << 20},
      {"bits reservados", doServidor(0xC2, "a"), 1 << 20},
      {"opcode desconhecido", doServidor(0x83, "a"), 1 << 20},
      {"controle fragmentado", doServidor(0x09, "a"), 1 << 20},
      {"controle grande", doServidor(0x89, std::string(126, 'p')), 1 << 20},
      {"continuacao solta", doServidor(0x80, "a"), 1 << 20},
      {"mensagem no meio de outra", junta({doServidor(0x02, "a"), doServidor(0x82, "b")}), 1 << 20},
      {"tamanho de 64 bits negativo", enorme, 1 << 20},
      {"acima do limite", doServidor(0x82, std::string(101, 'x')), 100},
      {"limite somado nos fragmentos",
       junta({doServidor(0x02, std::string(60, 'x')), doServidor(0x80, std::string(41, 'x'))}),
       100},
  };
  // Byte by byte and all at once, because a refusal must not depend on how the bytes arrive. In
  // the last case the fragments have 60 and 41 bytes, each under the limit of 100; only their sum,
  // 101, passes it.
  for (const auto &c : casos) {
    auto r = consumir(c.quadros, 1, c.limite);
    EXPECT_TRUE(r.erro) << c.nome;
    auto inteiro = consumir(c.quadros, c.quadros.size(), c.limite);
    EXPECT_TRUE(inteiro.erro) << c.nome;
  }
  // No limite exato, passa.
  EXPECT_FALSE(consumir(doServidor(0x82, std::string(100, 'x')), 1, 100).erro);
}

// O lado servidor lê o que o cliente monta (mascarado), em pedaços de qualquer tamanho, com o
// tipo e as fronteiras de cada mensagem; e o cliente lê o que o servidor monta sem máscara.
TEST(QuadroWS, IdaEVoltaEntreOsDoisLadosGuardaTipoEFronteiras) {
  struct Msg {
    Opcode tipo;
    std::string dados;
    bool operator==(const Msg &) const = default;
  };
  const Mascara m{0xA1, 0x02, 0xF3, 0x44};
  auto carga = [](std::string_view d) {
    return std::span(reinterpret_cast<const std::uint8_t *>(d.data()), d.size());
  };
  for (bool doCliente : {true, false}) {
    // Left empty for the server side, which makes Montar write frames without a mask.
    std::optional<Mascara> mascara;
    if (doCliente)
      mascara = m;
    std::string q;
    const std::string grande(70001, 'g');
    const std::span<const std::uint8_t> a[] = {carga("abc"), carga("defgh")};
    Montar(q, Binario, a, mascara);
    const std::span<const std::uint8_t> vazio[] = {carga("")};
    Montar(q, Binario, vazio, mascara); // mensagem vazia
    const std::span<const std::uint8_t> t1[] = {carga("ola ")}, t2[] = {carga(grande)};
    // false leaves the frame without FIN, so the text stays open across the ping until the
    // continuation, and the reader must give both frames as one Texto message.
    Montar(q, Texto, t1, mascara, false); // texto em dois quadros
    const std::span<const std::uint8_t> ping[] = {carga("p")};
    Montar(q, Ping, ping, mascara); // controle no meio
    Montar(q, Continuacao, t2, mascara);
    const std::vector<Msg> esperado = {
        {Binario, "abcdefgh"}, {Binario, ""}, {Texto, "ola " + grande}};
    for (std::size_t pedaco : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, q.size()}) {
      Leitor l(1 << 20, doCliente);
      std::vector<Msg> msgs;
      std::vector<Leitor::Controle> controles;
      bool aberta = false;
      Erro e;
      for (std::size_t i = 0; i < q.size() && !e; i += pedaco) {
        // Working on q itself would spoil it for the next piece size and for the wrong-side check
        // after the loop.
        std::string copia = q.substr(i, pedaco); // desmascarado no lugar
        e = l.Consumir(
            std::span(reinterpret_cast<std::uint8_t *>(copia.data()), copia.size()),
            [&](const Leitor::Pedaco &p) {
              // A message can come in many pieces: only the first has inicio and only the last has
              // fim. The empty message still needs one call with both, or its entry would be
              // missing from msgs.
              EXPECT_EQ(p.inicio, !aberta);
              if (p.inicio)
                msgs.push_back({p.tipo, ""});
              msgs.back().dados.append(p.dados.begin(), p.dados.end());
              aberta = !p.fim;
            },
            controles);
      }
      EXPECT_FALSE(e) << e.texto();
      EXPECT_FALSE(aberta);
      EXPECT_TRUE(msgs == esperado) << doCliente << " " << pedaco;
      ASSERT_EQ(controles.size(), 1u);
      EXPECT_EQ(controles[0].op, Ping);
      EXPECT_EQ(controles[0].carga, "p");
    }
    // Cada lado recusa a forma do outro: o servidor, quadro sem máscara; o cliente, com.
    Leitor errado(1 << 20, !doCliente);
    std::string copia = q;
    std::vector<Leitor::Controle> controles;
    EXPECT_TRUE(errado.Consumir(
        std::span(reinterpret_cast<std::uint8_t *>(copia.data()), copia.size()),
        [](const Leitor::Pedaco &) {}, controles));
  }
}

} // namespace
} // namespace tavrel::websocket

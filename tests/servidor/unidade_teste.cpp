// Peças sem rede do servidor: consulta dos túneis, senhas, códigos e bloqueio por endereço.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servidor/bloqueio.hpp"
#include "servidor/consulta.hpp"
#include "servidor/cripto.hpp"

namespace tavrel::servidor {
namespace {

// A value the tests treat as a valid session: 32 lowercase hex digits. The refusal cases start
// from it, for example dropping one character to leave 31.
const std::string S = "0123456789abcdef0123456789abcdef";

TEST(ConsultaTunel, AceitaValoresValidosInclusiveCodificados) {
  auto c = lerConsultaTunel("sessao=" + S + "&canal=7&lado=dono");
  ASSERT_TRUE(c.ok()) << c.erro().texto();
  EXPECT_EQ(c->sessao, S);
  EXPECT_EQ(c->canal, 7);
  EXPECT_EQ(c->lado, Lado::Dono);
  // Percent escapes are decoded before validation: "%74" is 't', giving "tecnico", and "%32" is
  // '2', giving 2147483647, the highest channel accepted. The parameters also come in another
  // order, which must not matter.
  auto d = lerConsultaTunel("lado=%74ecnico&canal=%32147483647&sessao=" + S);
  ASSERT_TRUE(d.ok()) << d.erro().texto();
  EXPECT_EQ(d->lado, Lado::Tecnico);
  EXPECT_EQ(d->canal, 2147483647);
}

TEST(ConsultaTunel, RecusaParametrosRuinsOuFaltando) {
  const std::string ok = "sessao=" + S + "&canal=1&lado=dono";
  // The channel cases sit right outside the accepted range: 0 and -1 below it, 2147483648 one
  // above it. Repeated, unknown and valueless parameters are refused even when the rest of the
  // query is valid, as are the broken escapes "%3" and "%zz".
  for (const std::string &q : std::vector<std::string>{
           std::string(""), "canal=1&lado=dono", "sessao=" + S + "&lado=dono",
           "sessao=" + S + "&canal=1", "sessao=" + S.substr(1) + "&canal=1&lado=dono",
           "sessao=" + std::string(32, 'G') + "&canal=1&lado=dono",
           "sessao=../../etc/passwd&canal=1&lado=dono", "sessao=" + S + "&canal=0&lado=dono",
           "sessao=" + S + "&canal=-1&lado=dono", "sessao=" + S + "&canal=2147483648&lado=dono",
           "sessao=" + S + "&canal=1x&lado=dono", "sessao=" + S + "&canal=+1&lado=dono",
           "sessao=" + S + "&canal=1&lado=cliente", "sessao=" + S + "&canal=1&lado=dono&lado=dono",
           ok + "&extra=1", ok + "&semvalor", "sessao=" + S + "&canal=%3&lado=dono",
           "sessao=" + S + "&canal=%zz&lado=dono", "sessao=" + S + "%00&canal=1&lado=dono"}) {
    EXPECT_FALSE(lerConsultaTunel(q).ok()) << q;
  }
}

TEST(Segredos, SenhaConfereSoComASenhaCertaEHashTemSal) {
  auto h = hashSenha("correta-1234");
  EXPECT_TRUE(confereSenha("correta-1234", h));
  EXPECT_FALSE(confereSenha("errada-1234", h));
  EXPECT_NE(h, hashSenha("correta-1234")); // sal aleatório
  EXPECT_EQ(h.find("correta"), std::string::npos);
  // Registros corrompidos ou com parâmetros absurdos não confirmam nada.
  for (const std::string &ruim : std::vector<std::string>{std::string(""), "scrypt$1$8$1$00$00",
                                                          "scrypt$1073741824$8$1$00$00", "md5$x",
                                                          h.substr(0, h.size() - 1) + "x"})
    EXPECT_FALSE(confereSenha("correta-1234", ruim)) << ruim;
}

TEST(Segredos, CodigoDeAtendimentoLegivelENormalizado) {
  auto c = novoCodigo();
  // Two groups of four characters joined by a hyphen at index 4 make nine.
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(c[4], '-');
  // 0 and O, like 1 and I, are easily confused when a code is read aloud or copied by hand.
  EXPECT_EQ(c.find_first_of("01OI"), std::string::npos);
  // Normalizing strips the spaces and the hyphen and raises the case, so a code typed loosely
  // compares equal to the stored form.
  EXPECT_EQ(normalizarCodigo(" ab2c-d3ef "), "AB2CD3EF");
  // Two hex digits per byte: 16 bytes give 32 characters.
  EXPECT_EQ(aleatorioHex(16).size(), 32u);
  EXPECT_NE(aleatorioHex(16), aleatorioHex(16));
}

TEST(Bloqueio, BloqueiaNoLimiteSoAqueleEndereco) {
  Bloqueio b(3, std::chrono::seconds(60));
  b.falhou("10.0.0.1");
  b.falhou("10.0.0.1");
  // Two failures stay below the limit of 3; the third one blocks.
  EXPECT_FALSE(b.bloqueado("10.0.0.1"));
  b.falhou("10.0.0.1");
  EXPECT_TRUE(b.bloqueado("10.0.0.1"));
  EXPECT_FALSE(b.bloqueado("10.0.0.2"));
}

TEST(Bloqueio, MesmaCredencialSeguidaContaUmaVezOutrasContamTodas) {
  Bloqueio b(3, std::chrono::seconds(60));
  // Ten failures in a row with "velho" count as 1. "outro" makes 2, and going back to "velho"
  // makes 3, because the comparison is with the previous credential and not with all those seen
  // before.
  for (int i = 0; i < 10; ++i)
    b.falhou("10.0.0.1", "velho");
  EXPECT_FALSE(b.bloqueado("10.0.0.1"));
  b.falhou("10.0.0.1", "outro");
  EXPECT_FALSE(b.bloqueado("10.0.0.1"));
  b.falhou("10.0.0.1", "velho"); // alternar não é repetir
  EXPECT_TRUE(b.bloqueado("10.0.0.1"));
}

} // namespace
} // namespace tavrel::servidor

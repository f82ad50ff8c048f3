/*
 * Pins the exact JSON text that codificar gives for the protocol structs and what decodificar
 * accepts back. Whole strings are compared, so key order, omitted keys and number format all count
 * as part of the wire contract. Several tests run a value through both functions and compare the
 * result with the original, which catches a field handled on one side only. Malformed input has to
 * come back as a failed result that converts to false.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "protocolo/mensagens.hpp"

namespace tavrel::protocolo {

TEST(Mensagem, NovoCodigoTemSoOTipo) {
  Mensagem m;
  m.Tipo = "novo_codigo";
  EXPECT_EQ(codificar(m), R"({"tipo":"novo_codigo"})");
}

// Zero and absent are the same on the wire: Canal 0 writes no key, and a missing key reads back as
// 0, while 3 is written as "canal":3.
TEST(Mensagem, CanalZeroOmitidoELidoComoZero) {
  Mensagem m;
  m.Tipo = "tunel";
  m.Sessao = "abc";
  EXPECT_EQ(codificar(m), R"({"tipo":"tunel","sessao":"abc"})");
  auto lida = decodificar<Mensagem>(codificar(m));
  ASSERT_TRUE(lida);
  EXPECT_EQ(lida->Canal, 0);
  m.Canal = 3;
  EXPECT_EQ(codificar(m), R"({"tipo":"tunel","sessao":"abc","canal":3})");
}

TEST(Dispositivo, BloqueadoFalsoEscritoECamposDoServidorAusentes) {
  Dispositivo d{.ID = "USB\\VID_1234&PID_5678\\1", .Nome = "Serial", .VID = "1234", .PID = "5678"};
  // Inside the raw string the two backslashes are literal: they are the JSON escape of the single
  // backslash held in ID. Empty text fields and a false bloqueado are still written, but EmUsoPor,
  // PagoAte and PedeConfirmacao leave no key while unset.
  EXPECT_EQ(codificar(d),
            R"({"id":"USB\\VID_1234&PID_5678\\1","nome":"Serial","descricao":"",)"
            R"("classe":"","vid":"1234","pid":"5678","driver":"","bloqueado":false})");
  d.EmUsoPor = "t1";
  d.PagoAte = Tempo::ler("2026-12-16T13:00:00Z").valor();
  d.PedeConfirmacao = true;
  auto j = Json(d);
  EXPECT_EQ(j["pago_ate"], "2026-12-16T13:00:00Z");
  EXPECT_EQ(j["pede_confirmacao"], true);
  EXPECT_EQ(decodificar<Dispositivo>(codificar(d)).valor(), d);
}

// Dispositivos has two distinct empty states: no value is written as null and reads back as no
// value, while an engaged empty list is written as [].
TEST(No, SemAparelhosInformadosEhNull) {
  No n{.ID = "a", .Nome = "PC", .Papel = "cliente", .Modo = "app"};
  EXPECT_EQ(codificar(n), R"({"id":"a","nome":"PC","papel":"cliente","modo":"app","online":false,)"
                          R"("ultimo_contato":"0001-01-01T00:00:00Z","dispositivos":null})");
  auto lido = decodificar<No>(codificar(n));
  ASSERT_TRUE(lido);
  EXPECT_FALSE(lido->Dispositivos.has_value());
  n.Dispositivos.emplace();
  EXPECT_NE(codificar(n).find(R"("dispositivos":[])"), std::string::npos);
}

TEST(Ola, RecursosNaOrdem) {
  Mensagem m{.Tipo = "ola"};
  m.Ola = Ola{.ID = "id",
              .Nome = "n",
              .Papel = "tecnico",
              .Modo = "app",
              .Credencial = "c",
              .Versao = VersaoProtocolo,
              .Recursos = {"aviso", "segue_sem_login"}};
  EXPECT_EQ(codificar(m), R"({"tipo":"ola","ola":{"id":"id","nome":"n","papel":"tecnico",)"
                          R"("modo":"app","credencial":"c","versao":5,)"
                          R"("recursos":["aviso","segue_sem_login"]}})");
  // Unlike dispositivos, an empty Recursos list drops its key altogether.
  m.Ola->Recursos = {};
  EXPECT_EQ(codificar(*m.Ola).find("recursos"), std::string::npos);
}

TEST(Mensagem, ChavesDesconhecidasSaoIgnoradasEIdaEVoltaCompleta) {
  auto m = decodificar<Mensagem>(
      R"({"tipo":"estado","futuro":{"x":[1,2]},"nos":[{"id":"n1","online":true,"novo":1,)"
      R"("dispositivos":[{"id":"d","bloqueado":true,"extra":"y"}]}],"agora":"2026-12-16T12:00:00.5Z",)"
      R"("saldo":{"cobra":true,"conexoes":9007199254740993,"aparelhos":2},"conta":null})");
  ASSERT_TRUE(m) << m.erro().texto();
  EXPECT_EQ(m->Tipo, "estado");
  ASSERT_EQ(m->Nos.size(), 1u);
  EXPECT_TRUE(m->Nos[0].Online);
  ASSERT_TRUE(m->Nos[0].Dispositivos);
  EXPECT_TRUE((*m->Nos[0].Dispositivos)[0].Bloqueado);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a parse through floating point would
  // give 9007199254740992 and fail here.
  EXPECT_EQ(m->Saldo->Conexoes, 9007199254740993LL);
  EXPECT_FALSE(m->Conta);
  EXPECT_EQ(m->Agora->texto(), "2026-12-16T12:00:00.5Z");
  EXPECT_EQ(decodificar<Mensagem>(codificar(*m)).valor(), *m);
}

TEST(Mensagem, EntradaRuimDaErroSemQuebrar) {
  // Covers broken syntax, valid JSON that is not an object, wrong types at the top level and
  // nested, a fraction, an integer above the signed 64-bit range, an unreadable time and a byte
  // that is not valid UTF-8.
  const char *ruins[] = {
      "",
      "{",
      "[]",
      "\"texto\"",
      "42",
      "null",
      R"({"tipo":1})",
      R"({"tipo":"x","canal":"3"})",
      R"({"tipo":"x","canal":1.5})",
      R"({"tipo":"x","canal":18446744073709551615})",
      R"({"tipo":"x","ola":"oi"})",
      R"({"tipo":"x","nos":{}})",
      R"({"tipo":"x","nos":[1]})",
      R"({"tipo":"x","agora":"ontem"})",
      R"({"tipo":"x","saldo":{"cobra":"sim"}})",
      R"({"tipo":"x","sessoes":[1]})",
      "{\"tipo\":\"\xff\"}",
  };
  for (const char *r : ruins)
    EXPECT_FALSE(decodificar<Mensagem>(r)) << r;
  // Nesting this deep could exhaust the stack of a recursive parser, so it must end in an error,
  // not a crash.
  std::string fundo(100000, '[');
  EXPECT_FALSE(decodificar<Mensagem>(fundo));
}

TEST(Mensagem, CodificacaoNaoDependeDoLocale) {
  Mensagem m{.Tipo = "saldo", .Texto = "ação \x01 \xff"};
  m.Saldo = Saldo{.Cobra = true, .Conexoes = 1234567, .Aparelhos = 2};
  std::string antes = codificar(m);
  // setlocale returns null when a locale is not installed; with neither present, only the
  // comparison with the literal below runs. The locale is process-wide, so "C" is restored for
  // later tests.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") || std::setlocale(LC_ALL, "pt_BR.UTF-8")) {
    EXPECT_EQ(codificar(m), antes);
    std::setlocale(LC_ALL, "C");
  }
  EXPECT_EQ(antes, "{\"tipo\":\"saldo\",\"texto\":\"ação \\u0001 \xef\xbf\xbd\",\"saldo\":"
                   "{\"cobra\":true,\"conexoes\":1234567,\"aparelhos\":2}}");
}

TEST(Login, PedidoERespostaComOmissoes) {
  EXPECT_EQ(codificar(PedidoLogin{.Email = "a@b", .Senha = "s"}), R"({"email":"a@b","senha":"s"})");
  // The empty token is omitted, yet conta is written even with both of its fields empty.
  EXPECT_EQ(codificar(RespostaLogin{.Erro = "Senha incorreta."}),
            R"({"conta":{"email":"","codigo_cliente":""},"erro":"Senha incorreta."})");
  auto r =
      decodificar<RespostaLogin>(R"({"token":"t","conta":{"email":"e","codigo_cliente":"C1"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Token, "t");
  EXPECT_EQ(r->Conta.CodigoCliente, "C1");
}

} // namespace tavrel::protocolo

// Aceite do upgrade de um túnel: a chave do exemplo do RFC 6455 e os pedidos recusados.
#include <gtest/gtest.h>

#include "servidor/tunel_aceite.hpp"

namespace tavrel::servidor {
namespace {

constexpr std::string_view Chave = "dGhlIHNhbXBsZSBub25jZQ==";

// Baseline request that the tests alter one field at a time. The token list in Connection and the
// mixed case of "Upgrade" and "WebSocket" also check that matching is per token and ignores case.
PedidoUpgrade valido() { return {"GET", 11, "h", "keep-alive, Upgrade", "WebSocket", Chave, "13"}; }

TEST(AceiteTunel, RespondeComOAceiteDaChave) {
  EXPECT_EQ(aceiteDaChave(Chave), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto r = responderUpgrade(valido());
  EXPECT_TRUE(r.aceito);
  // Compared byte for byte, so reordering or recasing a header in the reply fails here.
  EXPECT_EQ(r.texto, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     "Connection: upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
                     "\r\n\r\n");
}

TEST(AceiteTunel, RecusaPedidosMalFormados) {
  struct Caso {
    const char *nome;
    // A plain function pointer, so the lambdas in the table cannot capture.
    void (*estragar)(PedidoUpgrade &);
    std::string_view status, motivo;
  };
  // Near misses isolate one check each. "upgrades" contains "upgrade" but is a different token.
  // The key ending in "=!" keeps the 24-character length, so only its alphabet is wrong; the
  // 20-character key is valid base64 but yields 15 bytes instead of 16.
  const Caso casos[] = {
      {"HTTP/1.0", [](PedidoUpgrade &p) { p.versao = 10; }, "400", "HTTP/1.1 required"},
      {"POST", [](PedidoUpgrade &p) { p.metodo = "POST"; }, "400", "Wrong method"},
      {"sem Host", [](PedidoUpgrade &p) { p.host = ""; }, "400", "Missing Host"},
      {"Connection sem upgrade", [](PedidoUpgrade &p) { p.conexao = "keep-alive, upgrades"; },
       "400", "Missing Connection: upgrade"},
      {"Upgrade de outro protocolo", [](PedidoUpgrade &p) { p.upgrade = "h2c"; }, "400",
       "Missing Upgrade: websocket"},
      {"sem chave", [](PedidoUpgrade &p) { p.chave = ""; }, "400", "Invalid Sec-WebSocket-Key"},
      {"chave que nao e base64", [](PedidoUpgrade &p) { p.chave = "dGhlIHNhbXBsZSBub25jZQ=!"; },
       "400", "Invalid Sec-WebSocket-Key"},
      {"chave de 15 bytes", [](PedidoUpgrade &p) { p.chave = "dGhlIHNhbXBsZSBub25j"; }, "400",
       "Invalid Sec-WebSocket-Key"},
      {"sem versao", [](PedidoUpgrade &p) { p.versaoWS = ""; }, "426",
       "Unsupported Sec-WebSocket-Version"},
      {"versao 8", [](PedidoUpgrade &p) { p.versaoWS = "8"; }, "426",
       "Unsupported Sec-WebSocket-Version"},
  };
  for (auto &c : casos) {
    // A fresh copy per case keeps earlier damage from causing the refusal.
    auto p = valido();
    c.estragar(p);
    auto r = responderUpgrade(p);
    EXPECT_FALSE(r.aceito) << c.nome;
    EXPECT_EQ(r.texto.rfind("HTTP/1.1 ", 0), 0u) << c.nome;
    // "HTTP/1.1 " takes 9 characters, so the status code sits at 9 to 11.
    EXPECT_EQ(r.texto.substr(9, 3), c.status) << c.nome;
    // O motivo é o corpo inteiro, com o tamanho certo no cabeçalho.
    auto fim = r.texto.find("\r\n\r\n");
    // Must stop here on failure: npos + 4 wraps around to 3, and the body check would read from
    // the wrong place.
    ASSERT_NE(fim, std::string::npos) << c.nome;
    EXPECT_EQ(r.texto.substr(fim + 4), c.motivo) << c.nome;
    // "Wrong method" needs "Content-Length: 12"; the trailing CRLF keeps 120 from matching.
    EXPECT_NE(r.texto.find("Content-Length: " + std::to_string(c.motivo.size()) + "\r\n"),
              std::string::npos)
        << c.nome;
    EXPECT_EQ(r.texto.find("Sec-WebSocket-Accept"), std::string::npos) << c.nome;
  }
  auto antiga = valido();
  antiga.versaoWS = "12";
  // A version refusal must also name the supported version; the leading CRLF ties the match to the
  // start of a header line.
  EXPECT_NE(responderUpgrade(antiga).texto.find("\r\nSec-WebSocket-Version: 13\r\n"),
            std::string::npos);
}

} // namespace
} // namespace tavrel::servidor

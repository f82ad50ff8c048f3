/*
 * Runs the request's fields through checks in a fixed order: the first failure picks the refusal,
 * and only a request that passes them all gets its key hashed.
 */
#include "servidor/tunel_aceite.hpp"

#include <openssl/sha.h>

#include "comum/texto.hpp"

namespace tavrel::servidor {

namespace {

// extra must be whole header lines, each ending in CRLF, because the blank line that closes the
// headers is appended right after it.
RespostaUpgrade recusar(std::string_view status, std::string_view motivo,
                        std::string_view extra = {}) {
  std::string t = "HTTP/1.1 ";
  t.append(status);
  t += "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(motivo.size()) +
       "\r\nConnection: close\r\n";
  t.append(extra);
  t += "\r\n";
  t.append(motivo);
  return {false, std::move(t)};
}

} // namespace

std::string aceiteDaChave(std::string_view chave) {
  std::string base(chave);
  // The hash covers the key's base64 text as sent, not its 16 decoded bytes; the client computes
  // the same value and gives up on a mismatch.
  base += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(base.data()), base.size(), sha);
  return paraBase64(std::span<const unsigned char>(sha));
}

RespostaUpgrade responderUpgrade(const PedidoUpgrade &p) {
  constexpr std::string_view Ruim = "400 Bad Request";
  // HTTP/1.0 comes in as 10 and stops here.
  if (p.versao < 11)
    return recusar(Ruim, "HTTP/1.1 required");
  if (p.metodo != "GET")
    return recusar(Ruim, "Wrong method");
  if (p.host.empty())
    return recusar(Ruim, "Missing Host");
  if (!temToken(p.conexao, "upgrade"))
    return recusar(Ruim, "Missing Connection: upgrade");
  if (!temToken(p.upgrade, "websocket"))
    return recusar(Ruim, "Missing Upgrade: websocket");
  // A chave são 16 bytes em base64; outra coisa não é um cliente WebSocket.
  auto chave = deBase64(p.chave);
  if (!chave || chave->size() != 16)
    return recusar(Ruim, "Invalid Sec-WebSocket-Key");
  // Checked last, so a 426 means the rest was valid; the extra header tells the client which
  // version to use.
  if (p.versaoWS != "13")
    return recusar("426 Upgrade Required", "Unsupported Sec-WebSocket-Version",
                   "Sec-WebSocket-Version: 13\r\n");
  return {true, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                "upgrade\r\nSec-WebSocket-Accept: " +
                    aceiteDaChave(p.chave) + "\r\n\r\n"};
}

} // namespace tavrel::servidor

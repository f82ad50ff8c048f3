// A resposta HTTP do upgrade, lida pelo cliente WebSocket do agente.
#include <gtest/gtest.h>

#include "agente/cliente_ws.hpp"

using namespace tavrel::agente;

namespace {

using Campos = std::vector<std::pair<std::string, std::string>>;

// Accepted cases must also match the field list in order, with names in lower case and values
// unchanged. Some refusals sit close to accepted input: a missing final blank line passes, but a
// field line without its own CRLF does not; 1010 must not be cut to 101, and 099 has three digits
// yet is below 100.
TEST(CabecalhoHTTP, RespostasBoasEMalformadas) {
  struct Caso {
    std::string nome;
    std::string texto;
    int status; // 0: recusada
    Campos campos;
  } casos[] = {
      {"upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: abc=\r\n\r\n",
       101,
       {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-accept", "abc="}}},
      {"nomes sem caixa, brancos aparados, valor vazio, corpo ignorado",
       "HTTP/1.0 503 Service Unavailable\r\nCONTENT-Length:\t 8 \r\nX-Vazio:\r\n\r\nrecusado",
       503,
       {{"content-length", "8"}, {"x-vazio", ""}}},
      {"sem motivo e sem a linha em branco", "HTTP/1.1 404\r\nA: b\r\n", 404, {{"a", "b"}}},
      {"dois pontos no valor",
       "HTTP/1.1 200 OK\r\nLocation: http://x:1/\r\n\r\n",
       200,
       {{"location", "http://x:1/"}}},
      {"vazia", "", 0, {}},
      {"sem CRLF", "HTTP/1.1 101 OK", 0, {}},
      {"outra versao", "HTTP/2 101 OK\r\n\r\n", 0, {}},
      {"nao e HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, {}},
      {"status com letra", "HTTP/1.1 1x1 OK\r\n\r\n", 0, {}},
      {"status de quatro digitos", "HTTP/1.1 1010 OK\r\n\r\n", 0, {}},
      {"status menor que 100", "HTTP/1.1 099 OK\r\n\r\n", 0, {}},
      {"campo sem dois pontos", "HTTP/1.1 101 OK\r\nUpgrade websocket\r\n\r\n", 0, {}},
      {"nome vazio", "HTTP/1.1 101 OK\r\n: x\r\n\r\n", 0, {}},
      {"nome com espaco", "HTTP/1.1 101 OK\r\nUp grade: websocket\r\n\r\n", 0, {}},
      {"linha dobrada", "HTTP/1.1 101 OK\r\nUpgrade: web\r\n x: socket\r\n\r\n", 0, {}},
      {"campo sem CRLF", "HTTP/1.1 101 OK\r\nUpgrade: websocket", 0, {}},
  };
  for (const auto &c : casos) {
    auto r = lerCabecalhoHTTP(c.texto);
    // ASSERT ends the test at the first wrong verdict, so the result is read below only when a
    // header was expected and parsed.
    ASSERT_EQ(r.ok(), c.status != 0) << c.nome;
    if (!r)
      continue;
    EXPECT_EQ(r->status, c.status) << c.nome;
    EXPECT_EQ(r->campos, c.campos) << c.nome;
  }
}

// With A given as 1 and then 3, the lookup returns 1. The queries are in lower case because
// parsing lowers the names, and an absent field gives nullopt rather than an empty string.
TEST(CabecalhoHTTP, CampoDevolveOPrimeiroComONome) {
  auto r = lerCabecalhoHTTP("HTTP/1.1 101 OK\r\nA: 1\r\nB: 2\r\nA: 3\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->campo("a"), "1");
  EXPECT_EQ(r->campo("b"), "2");
  EXPECT_EQ(r->campo("c"), std::nullopt);
}

} // namespace

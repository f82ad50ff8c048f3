// Aceite do upgrade WebSocket de um túnel, sem rede: confere o pedido já lido e monta a resposta
// HTTP inteira (101 com o aceite da chave, ou a recusa com o motivo).
#pragma once

#include <string>
#include <string_view>

namespace tavrel::servidor {

// Os campos do pedido que o aceite confere; um campo ausente é vazio.
struct PedidoUpgrade {
  std::string_view metodo;
  unsigned versao = 11; // HTTP 1.1 = 11
  std::string_view host, conexao, upgrade, chave, versaoWS;
};

struct RespostaUpgrade {
  bool aceito = false;
  std::string texto; // a resposta HTTP, pronta para o socket
};

// base64(SHA-1(chave + GUID)): o valor de Sec-WebSocket-Accept para a chave do cliente.
std::string aceiteDaChave(std::string_view chave);

RespostaUpgrade responderUpgrade(const PedidoUpgrade &p);

} // namespace tavrel::servidor

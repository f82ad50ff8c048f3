/*
 * Creates the plain TCP endpoint and holds the helpers that do not depend on the socket type, so
 * that they are defined in just one unit.
 */
#include "websocket/ponta_beast_impl.hpp"

namespace tavrel::websocket {

std::unique_ptr<PontaWS> PontaWS::Nova(SocketTcp s) {
  return std::make_unique<beast_impl::Ponta<SocketTcp>>(std::move(s));
}

bool ehUpgrade(const PedidoUpgrade &pedido) { return boost::beast::websocket::is_upgrade(pedido); }

bool fechadaPeloOutro(const ErroRede &e) { return e == boost::beast::websocket::error::closed; }

bool grandeDemais(const ErroRede &e) {
  return e == boost::beast::websocket::error::message_too_big;
}

} // namespace tavrel::websocket

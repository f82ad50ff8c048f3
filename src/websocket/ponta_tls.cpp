/*
 * Creates the TLS endpoint; the ssl.hpp header supplies the teardown for that stream type.
 */
#include <boost/beast/websocket/ssl.hpp>

#include "websocket/ponta_beast_impl.hpp"

namespace tavrel::websocket {

std::unique_ptr<PontaWS> PontaWS::Nova(SocketTls s) {
  return std::make_unique<beast_impl::Ponta<SocketTls>>(std::move(s));
}

} // namespace tavrel::websocket

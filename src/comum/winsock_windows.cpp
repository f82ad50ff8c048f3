/*
 * Starts Winsock 2.2 in a static initializer, so later calls reuse the first result.
 */
#include "comum/winsock.hpp"

#include <winsock2.h>

namespace tavrel {

bool winsockIniciado() {
  static const bool iniciado = [] {
    WSADATA dados;
    return WSAStartup(MAKEWORD(2, 2), &dados) == 0;
  }();
  return iniciado;
}

} // namespace tavrel

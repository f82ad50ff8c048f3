// Peças internas do cliente HTTPS com o Beast (só tls.cpp e o cliente de atualização do
// programa usam este cabeçalho, para que poucas unidades compilem o Beast).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "agente/tls_nucleo.hpp"

namespace tavrel::agente::interno {

namespace beast = boost::beast;

// Resolve e conecta (o prazo é o do tcp_stream, definido por quem chama).
asio::awaitable<error_code> conectarTCP(beast::tcp_stream &s, const Url &u);
// Conecta aos destinos já resolvidos (o prazo é o do tcp_stream).
asio::awaitable<error_code> conectarTCP(beast::tcp_stream &s, const Destinos &destinos);

// Aperto de mão TLS com SNI; sem certificado fixado, confere também o nome do servidor.
asio::awaitable<error_code> apertoTLS(beast::ssl_stream<beast::tcp_stream> &s, const Url &u,
                                      const ContextoTLS &c);

} // namespace tavrel::agente::interno

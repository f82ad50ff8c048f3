// Peças internas do cliente HTTPS compartilhadas com o WebSocket, sem o Beast: a URL, o
// contexto TLS com a conferência do certificado, a resolução de nomes e os erros de rede.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "agente/tls.hpp"

namespace tavrel::agente::interno {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

struct Url {
  std::string esquema; // em minúsculas: http, https, ws ou wss
  std::string host;    // sem colchetes
  std::string porta;
  std::string alvo; // caminho e consulta, começando por "/"
  bool tls = false;
  // Valor do cabeçalho Host (com a porta quando não é a padrão).
  std::string cabecalhoHost() const;
};

Resultado<Url> lerUrl(std::string_view url);
// Endereço de um WebSocket (ws:// ou wss://) a discar com o cliente dado: a recusa de
// endereços sem TLS do cliente vale antes de tudo.
Resultado<Url> urlWebSocket(const ClienteHTTP &cliente, std::string_view url);

// Contexto TLS de uma conexão, com o resultado da conferência do certificado fixado.
struct ContextoTLS {
  ssl::context ssl{ssl::context::tls_client};
  bool fixado = false;
  std::string digest;
  bool semCertificado = false;
  bool naoConfere = false;
};

std::unique_ptr<ContextoTLS> criarContexto(const ClienteHTTP &cliente);

using Destinos = asio::ip::tcp::resolver::results_type;
using Instante = std::chrono::steady_clock::time_point;

// Resolve o nome fora de qualquer io_context, esperando só até o prazo ou o cancelamento: o
// getaddrinfo não se cancela e, dentro do Asio, prenderia até a destruição do io_context.
// Um endereço IP literal não consulta nada.
Resultado<Destinos> resolver(const Url &u, Instante prazo, const std::stop_token &parar = {});
// O mesmo sem esperar: pronto recebe o resultado uma vez, na tarefa da consulta (ou aqui mesmo,
// para um IP literal); o prazo é de quem pede.
void resolverSemEsperar(const Url &u, const std::function<void(Resultado<Destinos>)> &pronto);

// Traduz uma falha de rede para um Erro que textoFalhaDeRede classifica pelo tipo.
Erro erroDeRede(const error_code &ec, const ContextoTLS *c);
// A falha do OpenSSL que está na fila desta tarefa (que fica vazia), como erroDeRede.
Erro erroTLS(const ContextoTLS *c);

} // namespace tavrel::agente::interno

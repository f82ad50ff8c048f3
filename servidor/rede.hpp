// Peças de rede do servidor (Asio/Beast): só as unidades de rede incluem este cabeçalho.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "servidor/api.hpp"
#include "servidor/consulta.hpp"
#include "servidor/opcoes.hpp"
#include "servidor/roteador.hpp"

namespace tavrel::servidor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using FluxoTcp = beast::tcp_stream;
using FluxoTls = beast::ssl_stream<beast::tcp_stream>;
using PedidoWS = http::request<http::string_body>;

class Tuneis;

// O que as conexões compartilham; tudo (menos a API) só na thread do io_context.
struct Servico {
  asio::io_context &ioc;
  asio::thread_pool &pool;
  const Opcoes &op;
  Roteador &roteador;
  Api &api;
  Tuneis &tuneis;
  bool saindo = false; // parada em curso: /saude responde 503
};

// Sessão de controle em /ws, já com o pedido de upgrade lido.
asio::awaitable<void> atenderControle(FluxoTcp s, PedidoWS pedido, std::string endereco,
                                      Servico &sv);
asio::awaitable<void> atenderControle(FluxoTls s, PedidoWS pedido, std::string endereco,
                                      Servico &sv);

// Pareamento e retransmissão dos túneis.
class Tuneis {
public:
  Tuneis(Roteador &roteador, std::chrono::seconds espera, std::chrono::seconds ocioso);
  ~Tuneis();
  asio::awaitable<void> atender(FluxoTcp s, PedidoWS pedido, ConsultaTunel c);
  asio::awaitable<void> atender(FluxoTls s, PedidoWS pedido, ConsultaTunel c);
  // A sessão acabou: os dois lados de cada canal dela fecham.
  void encerrarSessao(const std::string &sessao);
  std::size_t pares() const;

  struct Ponta;

private:
  asio::awaitable<void> parearERetransmitir(std::shared_ptr<Ponta> p);
  void encerrar(const std::shared_ptr<Ponta> &p);

  struct Par;
  Roteador &roteador_;
  std::chrono::seconds espera_;
  std::chrono::seconds ocioso_;
  std::map<std::pair<std::string, std::int64_t>, std::unique_ptr<Par>> pares_;
};

// Roda o servidor até SIGINT ou SIGTERM.
Erro executar(const Opcoes &op);

} // namespace tavrel::servidor

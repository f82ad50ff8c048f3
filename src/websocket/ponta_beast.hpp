// Uma ponta de conexão WebSocket sobre Beast, em TCP ou em TLS: a do servidor (aceitar) ou a
// do cliente (apertarMao). Os modelos do Beast ficam numa unidade por tipo de socket
// (ponta_tcp.cpp, ponta_tls.cpp): quem usa só inclui isto, que compila rápido.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace tavrel::websocket {

using ErroRede = boost::system::error_code;
using PedidoUpgrade = boost::beast::http::request<boost::beast::http::string_body>;
using SocketTcp = boost::beast::tcp_stream;
using SocketTls = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Uma leitura e uma escrita podem estar em curso ao mesmo tempo; duas escritas, não.
class PontaWS {
public:
  static std::unique_ptr<PontaWS> Nova(SocketTcp s);
  static std::unique_ptr<PontaWS> Nova(SocketTls s);
  virtual ~PontaWS() = default;

  virtual boost::asio::any_io_executor executor() = 0;
  // Prazo do socket por baixo para o que vem (aperto de mão, primeira mensagem); o Beast só
  // controla a ociosidade depois de semPrazo.
  virtual void prazo(std::chrono::steady_clock::duration d) = 0;
  virtual void semPrazo() = 0;
  // Maior mensagem aceita; uma maior dá erro em ler (grandeDemais) e derruba a conexão.
  virtual void limite(std::size_t bytes) = 0;
  // Mensagens grandes partidas em quadros (o padrão) ou cada uma num quadro só.
  virtual void fragmentar(bool sim) = 0;
  // Os tempos que o Beast sugere para servidores.
  virtual void temposDeServidor() = 0;
  // Os mesmos, com esta ociosidade e pings de manutenção.
  virtual void ociosidade(std::chrono::seconds ocioso) = 0;

  virtual boost::asio::awaitable<ErroRede> aceitar(const PedidoUpgrade &pedido) = 0;
  // Lê o pedido de upgrade e aceita.
  virtual boost::asio::awaitable<ErroRede> aceitar() = 0;
  // O cabeçalho Origin do upgrade do lado do cliente.
  virtual void origem(std::string origem) = 0;
  // O upgrade do lado do cliente; *status recebe o status HTTP da resposta (101 no sucesso).
  virtual boost::asio::awaitable<ErroRede> apertarMao(std::string host, std::string alvo,
                                                      int *status) = 0;
  // A próxima mensagem inteira.
  virtual boost::asio::awaitable<ErroRede> ler(std::string &dados, bool &binaria) = 0;
  // Sem fim, a mensagem segue na próxima escrita (quadros de continuação).
  virtual boost::asio::awaitable<ErroRede> escrever(std::string_view dados, bool binaria,
                                                    bool fim = true) = 0;
  virtual boost::asio::awaitable<ErroRede> fechar(std::uint16_t codigo,
                                                  std::string_view motivo) = 0;
  // Fecha o socket na hora, sem aperto de mão; operações em curso terminam com erro.
  virtual void derrubar() = 0;
  virtual bool aberta() const = 0;

  // O fechamento que o outro lado mandou (código zero: nenhum).
  struct Fechamento {
    std::uint16_t codigo = 0;
    std::string motivo;
  };
  virtual Fechamento recebido() const = 0;
};

bool ehUpgrade(const PedidoUpgrade &pedido);
// O outro lado fechou com o aperto de mão.
bool fechadaPeloOutro(const ErroRede &e);
// A mensagem passou do limite.
bool grandeDemais(const ErroRede &e);

} // namespace tavrel::websocket

// Servidor de roteiro para os testes: HTTPS e WebSocket (TLS com certificado autoassinado
// gerado na hora) no loopback, em que o teste controla cada resposta e cada momento.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace teste {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// Certificado autoassinado (CN localhost, IP 127.0.0.1) numa pasta temporária.
struct Certificado {
  std::filesystem::path pasta, cert, chave;
  std::string digest; // SHA-256 do DER, 64 hex minúsculos
  static Certificado Gerar();
};

struct PedidoRecebido {
  std::string metodo, alvo, corpo;
  std::map<std::string, std::string> cabecalhos; // nomes em minúsculas
};

struct RespostaRoteiro {
  int status = 200;
  std::string corpo;
};

class ConexaoRoteiro {
public:
  virtual ~ConexaoRoteiro() = default;
  // Próxima mensagem de texto do agente; nullopt no prazo ou quando a conexão acabou.
  virtual std::optional<std::string> ler(std::chrono::milliseconds limite = 5s) = 0;
  // Mensagem de texto, ou binária.
  virtual void escrever(const std::string &texto, bool binaria = false) = 0;
  virtual void fechar(std::uint16_t codigo = 1000) = 0;
  // Derruba o TCP sem aperto de mão.
  virtual void derrubar() = 0;
  // Código de fechamento recebido do agente, quando houve.
  virtual std::optional<std::uint16_t> codigoRecebido(std::chrono::milliseconds limite = 3s) = 0;
  virtual bool terminou(std::chrono::milliseconds limite = 3s) = 0;
};

class ServidorRoteiro {
public:
  explicit ServidorRoteiro(bool tls = true);
  ~ServidorRoteiro();

  std::string urlWS() const;   // wss://127.0.0.1:P/ws (ou ws://)
  std::string urlBase() const; // https://127.0.0.1:P
  std::uint16_t porta() const { return porta_; }
  const Certificado &certificado() const { return cert_; }

  // Trata cada pedido HTTP comum (não WebSocket). Padrão: 404.
  void aoPedir(std::function<RespostaRoteiro(const PedidoRecebido &)> f);
  // Recusa os próximos upgrades WebSocket com este status (0 = aceita).
  void recusarWS(int status);
  // Próxima conexão WebSocket aceita.
  std::shared_ptr<ConexaoRoteiro> aceitar(std::chrono::milliseconds limite = 5s);
  // Instantes das conexões TCP aceitas até agora.
  std::vector<Relogio::time_point> conexoes() const;
  std::vector<PedidoRecebido> pedidos() const;

  struct Impl;

private:
  Certificado cert_;
  std::uint16_t porta_ = 0;
  std::unique_ptr<Impl> impl_;
};

} // namespace teste

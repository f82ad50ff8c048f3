// Servidor HTTPS de loopback com certificado descartável e um cliente simples sobre Beast,
// para exercitar a atualização contra um par TLS de verdade.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "atualizacao/cliente_get.hpp"

namespace tavrel::teste {

struct Rota {
  int status = 200;
  std::string corpo;
  bool cortar = false; // anuncia o corpo inteiro, manda a metade e fecha a conexão
};

class ServidorHTTPS {
public:
  ServidorHTTPS();
  ~ServidorHTTPS();
  std::string base() const; // https://127.0.0.1:PORTA
  void definir(const std::string &caminho, Rota rota);
  int pedidos() const;        // pedidos HTTP lidos até agora
  std::string digest() const; // SHA-256 (hex) do certificado, para um cliente que o fixa

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Cliente de teste: aceita o certificado descartável do servidor acima.
class ClienteTeste : public atualizacao::ClienteGet {
public:
  Resultado<std::unique_ptr<atualizacao::RespostaGet>> Get(const std::string &url) override;
};

} // namespace tavrel::teste

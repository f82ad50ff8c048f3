// Cliente HTTPS visto pela atualização: só GET com o corpo lido aos pedaços.
// Quem implementa escolhe o prazo, a verificação do certificado e recusa http simples.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "comum/erro.hpp"

namespace tavrel::atualizacao {

// Resposta aberta; o corpo é fechado ao destruir o objeto, em qualquer caminho.
class RespostaGet {
public:
  virtual ~RespostaGet() = default;
  virtual int Status() const = 0;
  // Código e motivo, por exemplo "404 Not Found".
  virtual std::string TextoStatus() const = 0;
  // Lê até destino.size() bytes do corpo; 0 sem erro é o fim do corpo.
  virtual Resultado<std::size_t> Ler(std::span<char> destino) = 0;
};

class ClienteGet {
public:
  virtual ~ClienteGet() = default;
  // Faz o GET e devolve a resposta com o cabeçalho já lido; um erro é de transporte.
  virtual Resultado<std::unique_ptr<RespostaGet>> Get(const std::string &url) = 0;
};

} // namespace tavrel::atualizacao

// Códigos e criptografia da atualização, sobre o OpenSSL (o cabeçalho não o expõe).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "comum/texto.hpp"

namespace tavrel::atualizacao {

// SHA-256 calculado aos pedaços.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;
  void adicionar(std::string_view dados);
  // Resumo em hexadecimal minúsculo (vazio numa falha interna); só pode ser pedido uma vez.
  std::string hexFinal();

private:
  struct Estado;
  std::unique_ptr<Estado> e_;
};

// Assinatura Ed25519 pura (sem pré-resumo nem contexto) da mensagem sob a chave de 32 bytes.
bool verificarEd25519(std::string_view chave, std::string_view mensagem,
                      std::string_view assinatura);

} // namespace tavrel::atualizacao

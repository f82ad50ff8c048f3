// Conexao sobre um socket TCP, e uma escuta TCP no endereço de loopback (uma implementação por
// sistema: POSIX e Winsock). Os sockets não são herdados por processos filhos: no Windows o
// usbip.exe é iniciado com herança de handles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "comum/conexao.hpp"

namespace tavrel::usbip {

// O socket: um descritor int no POSIX, um SOCKET (do tamanho de um ponteiro) no Windows.
using Soquete = std::intptr_t;

class ConexaoTCP : public Conexao {
public:
  explicit ConexaoTCP(Soquete fd);
  ~ConexaoTCP() override;
  ConexaoTCP(const ConexaoTCP &) = delete;
  ConexaoTCP &operator=(const ConexaoTCP &) = delete;

  Resultado<std::size_t> Read(std::span<std::uint8_t> destino) override;
  Resultado<std::size_t> Write(std::span<const std::uint8_t> dados) override;
  Erro Close() override;
  // Escreve o que couber agora, sem esperar; devolve os bytes aceitos (zero também em erro,
  // que o próximo Write mostra). O Winsock não tem envio sem espera por chamada (mudar o
  // socket para não bloqueante atrapalharia a leitura de outra tarefa): lá dá sempre zero e o
  // Write de quem espera manda tudo.
  std::size_t TentarEscrever(std::span<const std::uint8_t> dados);
  // Portas (ordem de host) das duas pontas, para achar o dono da outra.
  std::uint16_t PortaLocal() const;
  std::uint16_t PortaRemota() const;
  // Entrega o descritor a quem chama (que passa a fechá-lo); a conexão fica sem ele.
  Soquete Soltar();

private:
  Soquete fd_;
};

// Conecta a host:porta (IPv4 numérico ou nome), com TCP_NODELAY.
Resultado<std::unique_ptr<ConexaoTCP>> ConectarTCP(const std::string &host, std::uint16_t porta);

// Escuta TCP em 127.0.0.1. Fechar() de outra tarefa faz Aceitar() falhar.
class EscutaTCP {
public:
  // porta 0 escolhe uma porta livre.
  static Resultado<std::unique_ptr<EscutaTCP>> Abrir(std::uint16_t porta = 0);
  ~EscutaTCP();
  EscutaTCP(const EscutaTCP &) = delete;
  EscutaTCP &operator=(const EscutaTCP &) = delete;

  std::uint16_t Porta() const { return porta_; }
  Resultado<std::unique_ptr<ConexaoTCP>> Aceitar();
  void Fechar();

private:
  EscutaTCP(Soquete fd, std::uint16_t porta) : fd_(fd), porta_(porta) {}
  Soquete fd_;
  std::uint16_t porta_;
};

} // namespace tavrel::usbip

// Fluxo de bytes em que o servidor USB/IP roda: um socket TCP hoje, o fluxo retomável depois.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "comum/erro.hpp"

namespace tavrel::usbip {

class Conexao {
public:
  virtual ~Conexao() = default;
  // Lê de 1 até destino.size() bytes. No fim normal do fluxo devolve um erro TipoErro::Fim.
  virtual Resultado<std::size_t> ler(std::span<std::uint8_t> destino) = 0;
  // Escreve o buffer inteiro. Leitura e escrita podem correr ao mesmo tempo em tarefas
  // diferentes; escritas concorrentes são serializadas por quem chama.
  virtual Erro escrever(std::span<const std::uint8_t> dados) = 0;
  // Encerra a conexão: leituras e escritas em andamento falham. Pode vir de outra tarefa.
  virtual void fechar() = 0;
};

// Erro do fim normal de um fluxo.
inline Erro erroFim() { return Erro("EOF", TipoErro::Fim); }

} // namespace tavrel::usbip

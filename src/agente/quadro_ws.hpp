// Quadros WebSocket do lado cliente, sem extensões: os que saem vão mascarados; os que chegam
// do servidor vêm sem máscara.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "comum/erro.hpp"

namespace tavrel::agente::quadrows {

enum Opcode : std::uint8_t {
  Continuacao = 0,
  Texto = 1,
  Binario = 2,
  Fechamento = 8,
  Ping = 9,
  Pong = 10,
};

// Acrescenta a saida um quadro final com as partes em sequência como carga, mascarada com
// os quatro bytes de mascara.
void Montar(std::string &saida, Opcode op, std::span<const std::span<const std::uint8_t>> partes,
            std::array<std::uint8_t, 4> mascara);

// Lê os quadros que o servidor manda, em pedaços de qualquer tamanho.
class Leitor {
public:
  explicit Leitor(std::uint64_t limiteMensagem) : limite_(limiteMensagem) {}

  struct Controle {
    Opcode op;
    std::string carga;
  };
  using AoDados = std::function<void(std::span<const std::uint8_t>)>;

  // A carga das mensagens binárias vai para aoDados assim que chega (quem lê trata os bytes
  // como um fluxo: a fronteira das mensagens não importa); a das mensagens de texto é
  // descartada; os quadros de controle inteiros vão para controles. Um erro quer dizer que o
  // servidor violou o protocolo ou passou do limite, e a conexão não serve mais.
  Erro Consumir(std::span<const std::uint8_t> b, const AoDados &aoDados,
                std::vector<Controle> &controles);

private:
  Erro lerCabecalho();

  std::uint64_t limite_;
  std::array<std::uint8_t, 14> cab_{};
  std::size_t temCab_ = 0;
  bool naCarga_ = false;
  Opcode op_ = Continuacao;       // do quadro atual
  std::uint64_t resta_ = 0;       // bytes da carga do quadro atual ainda por vir
  std::string controle_;          // carga do quadro de controle atual
  bool emMensagem_ = false;       // mensagem fragmentada em andamento
  Opcode tipo_ = Binario;         // da mensagem atual
  std::uint64_t mensagem_ = 0;    // bytes da mensagem atual
};

} // namespace tavrel::agente::quadrows

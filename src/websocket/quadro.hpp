// Quadros WebSocket sem extensões, dos dois lados: o cliente manda mascarado e lê sem máscara;
// o servidor, o contrário.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "comum/erro.hpp"

namespace tavrel::websocket {

enum Opcode : std::uint8_t {
  Continuacao = 0,
  Texto = 1,
  Binario = 2,
  Fechamento = 8,
  Ping = 9,
  Pong = 10,
};

using Mascara = std::array<std::uint8_t, 4>;

// Acrescenta a saida um quadro com as partes em sequência como carga; com máscara (lado
// cliente) a carga vai mascarada. Sem fin, a mensagem continua em quadros de Continuacao.
void Montar(std::string &saida, Opcode op, std::span<const std::span<const std::uint8_t>> partes,
            const std::optional<Mascara> &mascara, bool fin = true);

// Lê os quadros do outro lado, em pedaços de qualquer tamanho.
class Leitor {
public:
  // mascarados: o servidor lê quadros que têm de vir mascarados; o cliente, que não podem.
  explicit Leitor(std::uint64_t limiteMensagem, bool mascarados = false)
      : limite_(limiteMensagem), mascarados_(mascarados) {}

  struct Controle {
    Opcode op;
    std::string carga;
  };
  // Um pedaço de uma mensagem de dados: tipo é Texto ou Binario; inicio e fim marcam o
  // primeiro e o último pedaço da mensagem (uma mensagem vazia vem num só pedaço vazio).
  struct Pedaco {
    Opcode tipo;
    bool inicio;
    bool fim;
    std::span<const std::uint8_t> dados;
  };
  using AoDados = std::function<void(const Pedaco &)>;

  // A carga das mensagens vai para aoDados assim que chega, já sem máscara (b é desmascarado
  // no lugar); os quadros de controle inteiros vão para controles. Um erro quer dizer que o
  // outro lado violou o protocolo ou passou do limite, e a conexão não serve mais.
  Erro Consumir(std::span<std::uint8_t> b, const AoDados &aoDados,
                std::vector<Controle> &controles);

private:
  Erro lerCabecalho();

  std::uint64_t limite_;
  bool mascarados_;
  std::array<std::uint8_t, 14> cab_{};
  std::size_t temCab_ = 0;
  bool naCarga_ = false;
  Opcode op_ = Continuacao;    // do quadro atual
  bool finQuadro_ = false;     // idem
  Mascara mascara_{};          // idem (lado servidor)
  std::uint64_t posCarga_ = 0; // bytes da carga do quadro atual já lidos
  std::uint64_t resta_ = 0;    // bytes da carga do quadro atual ainda por vir
  std::string controle_;       // carga do quadro de controle atual
  bool emMensagem_ = false;    // mensagem fragmentada em andamento
  bool primeiro_ = false;      // o próximo pedaço é o primeiro da mensagem
  Opcode tipo_ = Binario;      // da mensagem atual
  std::uint64_t mensagem_ = 0; // bytes da mensagem atual
};

} // namespace tavrel::websocket

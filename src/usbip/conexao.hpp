// A leitura com buffer das mensagens USB/IP sobre uma Conexao. O formato dos bytes fica em
// usbip/mensagens.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "comum/conexao.hpp"
#include "comum/erro.hpp"
#include "usbip/mensagens.hpp"

namespace tavrel::usbip {

// Leitura antecipada de quem lê a conexão numa tarefa (servirLendo).
inline constexpr std::size_t TamanhoLeitura = 65536;

// Leitura com buffer sobre uma Conexao. O aperto de mão e o laço de pedidos leem pelo
// mesmo Leitor, então bytes que chegaram junto com o aperto de mão não se perdem.
class Leitor {
public:
  explicit Leitor(Conexao &c, std::size_t capacidade = TamanhoLeitura);

  // Lê exatamente destino.size() bytes. Fim antes do primeiro byte: erro de fim (TipoErro::Fim);
  // fim depois de algum byte: "unexpected EOF".
  Erro lerTudo(std::span<std::uint8_t> destino);
  // Como lerTudo, acrescentando n bytes a destino aos poucos (a memória cresce com os dados
  // que de fato chegam, não com o tamanho anunciado).
  Erro lerTudo(std::vector<std::uint8_t> &destino, std::size_t n);
  // O que sobrou no buffer, ou senão a próxima leitura; válido até a chamada seguinte.
  Resultado<std::span<const std::uint8_t>> lerAlgum();

private:
  Erro encher();

  Conexao &c_;
  std::vector<std::uint8_t> buf_;
  std::size_t ini_ = 0;
  std::size_t fim_ = 0;
};

} // namespace tavrel::usbip

// As regras do fluxo retomável como máquina de estados pura: sem trava, sem tarefa, sem
// relógio próprio e sem E/S. Quem a dirige (Fluxo) passa o que chega do transporte ligado, as
// escritas, o tempo e as trocas de transporte, e faz o que as saídas pedem: escrever os
// quadros de um Lote, entregar bytes, derrubar o transporte, avisar o fim.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "comum/sincronia.hpp"
#include "retomavel/fila.hpp"
#include "retomavel/lote.hpp"
#include "retomavel/quadro.hpp"

namespace tavrel::retomavel {

// O tempo que o motorista passa: o monótono para prazos e o de parede (ns desde 1970) que
// pings e pongs comparam entre as duas pontas.
struct Momento {
  Instante agora;
  std::uint64_t paredeNs = 0;
};

// O que uma remessa de bytes recebidos pede a quem dirige.
struct Efeitos {
  // Dados novos, em ordem e uma vez só; vistos nos bytes recebidos ou na montagem, valem até
  // a próxima chamada de Receber.
  std::vector<std::span<const std::uint8_t>> entregar;
  // O transporte não serve mais (quadro grande demais): derrubá-lo.
  Erro queda;
  // O par mandou o quadro de fim: o fluxo acabou (Fim()).
  bool encerrou = false;
  // Confirmação devida (muitos bytes sem confirmar) ou pongs esperando: escrever já.
  bool responder = false;
  // O pendente voltou ao limite: quem espera para escrever pode seguir.
  bool liberou = false;
  std::optional<Duracao> latencia;
};

// O que o vigia deve fazer.
enum class Vigilia { nada, derrubar, encerrou };

class Protocolo {
public:
  // Bytes pendentes acima dos quais quem escreve espera.
  static constexpr std::size_t limitePendente = std::size_t{16} << 20;
  // Bytes recebidos sem confirmação que pedem uma confirmação sem esperar o tique.
  static constexpr std::uint64_t limiteSemConfirmar = 32768;
  // Pings esperando resposta, no máximo.
  static constexpr std::size_t maxPongs = 8;
  // Dados por Montar: o acúmulo todo sai sem esperar, mas em fatias, para quem dirige não
  // segurar a trava montando milhares de quadros de uma vez.
  static constexpr std::size_t maxDadosPassada = std::size_t{1} << 20;

  // prazoLeitura: sem nada chegando nesse tempo, o transporte ligado cai.
  Protocolo(Duracao tolerancia, Duracao prazoLeitura, Instante criacao);

  // Contagem a mandar no aperto de mão.
  std::uint64_t Recebidos() const { return totalRec_; }
  // Liga um transporte cujo par tem p bytes deste lado. Retoma só se ainda temos tudo a partir
  // de p e se o par não afirma ter mais do que foi escrito; senão o fluxo acaba com o erro
  // devolvido.
  Erro Retomar(std::uint64_t p, Instante agora);
  // O transporte ligado caiu ou foi trocado; false se não havia um.
  bool Perder(Instante agora);
  // Bytes do transporte ligado, em qualquer fragmentação.
  const Efeitos &Receber(std::span<const std::uint8_t> chegou, Momento m);
  // Escrita da aplicação: guardada até o par confirmar; o erro de fim se o fluxo acabou.
  Erro Escrever(std::span<const std::uint8_t> dados);
  // Põe no lote os quadros devidos: dados ainda não postos no transporte (até
  // maxDadosPassada), a confirmação se a contagem cresceu e os pongs. false se nada.
  bool Montar(Lote &lote);
  // Tique do escritor: confirmação e ping, sempre.
  void Tique(Lote &lote, Momento m);
  // Tolerância sem transporte e silêncio do transporte ligado, pelo agora.
  Vigilia Vigiar(Instante agora);
  // Fim local; false se já tinha acabado. O que não foi confirmado se perde. Com aviso, o
  // quadro de fim para o par vai nele (se há transporte ligado para levá-lo).
  bool Encerrar(Erro err, Lote *aviso = nullptr);

  const Erro &Fim() const { return fim_; }
  bool Ligado() const { return ligado_; }
  std::size_t Pendentes() const { return pendente_.tamanho(); }
  // A última latência, se ligado e medida há no máximo validade.
  Duracao Latencia(Instante agora, Duracao validade) const;

private:
  // Trata um quadro inteiro; false no quadro de fim.
  bool tratar(std::uint8_t tipo, std::span<const std::uint8_t> carga, Momento m);
  void confirmar(std::uint64_t n);
  // Trata os quadros inteiros no começo de b; devolve os bytes usados, ou nada quando o
  // transporte (quadro inválido) ou o fluxo (quadro de fim) acabou.
  std::optional<std::size_t> tratarInteiros(std::span<const std::uint8_t> b, Momento m);

  const Duracao tolerancia_;
  const Duracao prazoLeitura_;
  Fila pendente_;
  std::uint64_t basePend_ = 0;
  std::uint64_t totalEnv_ = 0;
  std::uint64_t enviadoTr_ = 0;
  std::uint64_t totalRec_ = 0;
  std::uint64_t ackEnviado_ = 0;
  bool ligado_ = false;
  Instante semDesde_;
  Instante chegou_; // última chegada do transporte ligado
  Erro fim_;
  std::vector<std::array<std::uint8_t, 8>> pongs_;
  Duracao latencia_{};
  Instante medidaEm_;
  // Quadro pela metade do transporte ligado, e o último completado a partir dela (fica até a
  // próxima remessa: o que foi entregue aponta para ele).
  Bytes montagem_;
  Bytes completo_;
  Efeitos efeitos_;
};

} // namespace tavrel::retomavel

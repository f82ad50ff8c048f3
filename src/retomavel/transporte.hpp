// Transporte de um fluxo retomável: uma conexão de bytes nos dois sentidos que pode cair a
// qualquer momento. Só C++ padrão: o túnel WebSocket implementa esta interface por fora.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "comum/erro.hpp"

namespace tavrel::retomavel {

// Instante absoluto dos prazos; o instante zero (Instante{}) remove o prazo.
using Relogio = std::chrono::steady_clock;
using Instante = Relogio::time_point;

// Origem de bytes: lê pelo menos um byte, ou falha (fim do fluxo, prazo, fechado).
class Leitor {
public:
  virtual ~Leitor() = default;
  virtual Resultado<std::size_t> Ler(std::span<std::uint8_t> destino) = 0;
};

// Pedaços de um bloco que sai numa escrita só (o cabeçalho de um quadro e os seus dados, que
// ficam onde estão, sem cópia para juntar).
using Partes = std::span<const std::span<const std::uint8_t>>;

// A identidade de um transporte é a do objeto: dois shared_ptr para o mesmo transporte são
// iguais. Escrever e Fechar podem vir de threads diferentes ao mesmo tempo que Ler.
class Transporte : public Leitor {
public:
  // Escreve as partes, em ordem, como um bloco inteiro numa chamada só. Chamadas
  // concorrentes não se intercalam: cada uma sai inteira (num transporte de mensagens, uma
  // mensagem por chamada).
  virtual Erro EscreverPartes(Partes partes) = 0;
  Erro Escrever(std::span<const std::uint8_t> dados) {
    const std::span<const std::uint8_t> uma[] = {dados};
    return EscreverPartes(uma);
  }
  // Faz as leituras e escritas pendentes e futuras falharem.
  virtual void Fechar() = 0;
  // Fecha depois que o que já foi escrito sair, esperando pouco (num transporte cujas
  // escritas voltam antes de o bloco sair).
  virtual void Encerrar() { Fechar(); }

  // Um transporte que roda numa linha de E/S (a do agente, no túnel WebSocket) pode entregar o
  // que chega nela mesma, sem tarefa leitora nem escritora no fluxo. aoReceber recebe os bytes
  // em ordem e não pode bloquear; aoCair recebe o primeiro erro, uma vez, também quando o
  // transporte é fechado (se já estava, na hora, em quem chama). Depois de aceitar,
  // Ler não é mais chamado, as escritas nunca esperam pela linha de E/S (só esperam com a fila
  // cheia, e nunca nela), e soltar a última referência na linha de E/S é permitido. false: o
  // transporte não entrega, e o fluxo lê e escreve com tarefas próprias.
  using AoReceber = std::function<void(std::span<const std::uint8_t>)>;
  using AoCair = std::function<void(Erro)>;
  virtual bool Entregar(AoReceber, AoCair) { return false; }
  // Prazos absolutos: uma operação bloqueada ou posterior falha quando o prazo passa.
  virtual void PrazoLeitura(Instante prazo) = 0;
  virtual void PrazoEscrita(Instante prazo) = 0;
  void Prazo(Instante prazo) {
    PrazoLeitura(prazo);
    PrazoEscrita(prazo);
  }
};

} // namespace tavrel::retomavel

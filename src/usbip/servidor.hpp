// Atendimento de uma conexão USB/IP: lista de aparelhos ou importação seguida do laço de
// pedidos.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "comum/agenda.hpp"
#include "comum/conexao.hpp"
#include "usbip/consumidor.hpp"
#include "usbip/exportar.hpp"
#include "usbip/motor.hpp"
#include "usbip/registro.hpp"

namespace tavrel::usbip {

// A conexão inteira como Consumidor, sem fio próprio: o pedido de operação e, numa importação
// aceita, a sessão do motor. Toda resposta, também as do pedido, sai pela sessão, em ordem.
// reg pode ser nulo; conn, agenda, ap e reg vivem mais que o atendimento.
class Atendimento final : public Consumidor {
public:
  static Resultado<std::unique_ptr<Atendimento>> Novo(Conexao &conn, Agenda &agenda, Aparelho &ap,
                                                      Registro *reg, const Exportado &exp,
                                                      Conexao::Escrita semEspera = {});

  // Depois de uma lista atendida, recusa o resto (e termina sem erro).
  bool consumir(std::span<const std::uint8_t> b) override;
  void fimDaRemessa(const Conexao::Escrita &semEspera) override { sessao_.fimDaRemessa(semEspera); }
  void terminar(Erro leitura, std::function<void(Erro)> aoFim) override;

private:
  enum class Fase { Pedido, Comandos, Fim };
  Atendimento(Conexao &conn, Agenda &agenda, Aparelho &ap, Registro *reg, const Exportado &exp,
              Descricao desc, Conexao::Escrita semEspera);
  // Com o pedido inteiro em pedido_ e o seu código: responde e decide a fase seguinte.
  void decidir();

  Registro *reg_;
  const Exportado exp_;
  const DescricaoDispositivo dispositivo_;
  std::mutex mu_; // as vias de consumir e terminar
  Fase fase_ = Fase::Pedido;
  std::vector<std::uint8_t> pedido_; // o cabeçalho e, numa importação, o busid
  std::uint16_t codigo_ = 0;         // o da operação pedida, lido com o cabeçalho inteiro
  Erro falha_;
  Sessao sessao_;
};

// Atende uma conexão numa tarefa que a lê, até o fim da operação. Sem erro para uma lista
// atendida ou para uma importação cujo par fechou o fluxo de forma limpa. Quem chama fecha conn.
Erro ServirComRegistro(Conexao &conn, Agenda &agenda, Aparelho &ap, Registro *reg,
                       const Exportado &exp, Conexao::Escrita semEspera = {});

} // namespace tavrel::usbip

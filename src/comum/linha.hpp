// A linha de E/S de um agente: um io_context rodado por um só fio, onde vivem os sockets, os
// prazos e o trabalho periódico do caminho dos bytes. Nada que rode nela pode bloquear; quem
// está nela manda sem esperar.
#pragma once

#include <memory>
#include <stop_token>

#include "comum/agenda.hpp"

namespace boost::asio {
class io_context;
}

namespace tavrel {

class LinhaES final : public Agenda {
public:
  LinhaES();
  // Termina com o limite padrão.
  ~LinhaES() override;
  LinhaES(const LinhaES &) = delete;
  LinhaES &operator=(const LinhaES &) = delete;

  boost::asio::io_context &contexto();
  bool nela() const override;
  // A linha não roda mais nada (terminar já voltou ou está esperando).
  bool terminada() const;
  // Pedido quando terminar começa: o que só espera na linha (uma discagem) desiste; o trabalho
  // em curso ainda roda até o limite.
  std::stop_token terminando() const;
  // Pedido quando o fio sai do io_context: o que se esperava da linha não vem mais. Quem espera
  // fora dela por algo que ela faria acorda com ele (condition_variable_any), sem conferir.
  std::stop_token saida() const;
  // Espera o trabalho em curso acabar até o limite; depois para o io_context (o que restar é
  // descartado sem rodar) e junta o fio. true quando acabou a tempo. De dentro da linha, só
  // para.
  bool terminar(Duracao limite);

  void aCada(Duracao periodo, std::function<bool()> f) override;
  void postar(std::function<void()> f) override;
  // Roda f na linha e espera por ela (na própria linha, na hora). false quando a linha parou
  // antes de rodar f: então f não roda mais.
  bool rodarNela(const std::function<void()> &f);
  // Um postar para quem pode viver mais que a linha (a consulta de um nome, que não se corta):
  // com a linha já destruída, f é solto sem rodar, ali mesmo.
  std::function<void(std::function<void()>)> postarDeFora() const;

  static constexpr Duracao LimitePadrao = std::chrono::seconds(5);

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

} // namespace tavrel

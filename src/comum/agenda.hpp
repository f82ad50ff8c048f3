// Quem roda trabalho curto (periódico ou de uma vez) para outros objetos, sem um fio para cada um
// (a linha de E/S de um agente). Só C++ padrão: o fluxo retomável a usa sem conhecer o Asio.
#pragma once

#include <functional>

#include "comum/sincronia.hpp"

namespace tavrel {

class Agenda {
public:
  virtual ~Agenda() = default;
  // f roda a cada período, sempre no mesmo fio, até devolver false ou a agenda terminar. f não
  // pode bloquear: tudo o que a agenda roda espera por ela.
  virtual void aCada(Duracao periodo, std::function<bool()> f) = 0;
  // f roda uma vez, no fio da agenda, depois do que já estava agendado; nunca dentro desta
  // chamada.
  virtual void postar(std::function<void()> f) = 0;
  // O fio que chama é o da agenda.
  virtual bool nela() const = 0;
};

} // namespace tavrel

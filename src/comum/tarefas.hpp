// Grupo de tarefas com dono: cada tarefa roda no seu fio e recebe o pedido de fim do grupo;
// terminar pede o fim e espera todas com limite. Os fios que acabam são juntados; só os que
// passam do limite no fim são largados (largarFio) para acabar sozinhos.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "comum/sincronia.hpp"

namespace tavrel {

class Tarefas {
public:
  Tarefas() = default;
  // Termina com o limite padrão.
  ~Tarefas();
  Tarefas(const Tarefas &) = delete;
  Tarefas &operator=(const Tarefas &) = delete;

  // Roda f(parar) num fio do grupo; false (sem rodar) depois de terminar.
  // f deve prender só o que usa: o que ela prende é solto antes de ela contar como acabada.
  bool rodar(std::function<void(std::stop_token)> f);
  // Pede o fim e espera as tarefas (menos a que chama, se for do grupo) até o limite.
  // true quando todas acabaram a tempo.
  bool terminar(Duracao limite);
  // Pede o fim sem esperar; depois disso nenhuma tarefa nova roda.
  void pedirFim();
  std::stop_token parada() const { return estado_->fim.get_token(); }

  static constexpr Duracao LimitePadrao = std::chrono::seconds(5);

private:
  // Compartilhado com os fios: uma tarefa que passe do limite não usa nada do grupo destruído.
  struct Estado {
    std::mutex mu;
    std::condition_variable cv;
    std::stop_source fim;
  };
  struct Fio {
    std::thread fio;
    std::shared_ptr<const bool> acabou; // escrito sob Estado::mu
  };
  void juntarAcabados(std::vector<Fio> &fios);

  std::shared_ptr<Estado> estado_ = std::make_shared<Estado>();
  std::mutex mu_; // antes de Estado::mu
  std::vector<Fio> fios_;
  bool terminado_ = false;
};

// O grupo do processo, para o que não tem outro dono (uma espera de processo filho, uma
// consulta de nome que se larga): nunca é destruído, então o fim do programa não o espera.
Tarefas &tarefasDoProcesso();

} // namespace tavrel

// Primitivas de sincronização das tarefas do agente. Toda espera tem prazo.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "comum/fio.hpp"

namespace tavrel {

using Duracao = std::chrono::steady_clock::duration;

// Sinal de despertar com capacidade um: vários sinalizar() antes de uma espera contam como um.
class Despertador {
public:
  void sinalizar();
  // true quando acordado (consome o sinal); false no prazo ou ao cancelar.
  bool esperar(Duracao limite, std::stop_token parar = {});

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pendente_ = false;
};

// Sinal de um disparo: depois de disparar, toda espera volta na hora.
class Sinal {
public:
  void disparar();
  bool disparado() const;
  // true quando disparado; false no prazo ou ao cancelar. Duracao::max(): sem prazo.
  bool esperar(Duracao limite, std::stop_token parar = {}) const;

private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool disparado_ = false;
};

// Contador de tarefas em andamento, com espera limitada pelo fim de todas.
class GrupoEspera {
public:
  void adicionar(int n = 1);
  void concluir();
  // true quando o contador chegou a zero dentro do prazo.
  bool esperar(Duracao limite);

private:
  std::mutex mu_;
  std::condition_variable cv_;
  int contador_ = 0;
};

// Tarefas rodadas uma de cada vez, na ordem em que chegam, num fio próprio que nasce com a
// primeira. Destruir espera as que faltam.
class FilaDeTarefas {
public:
  FilaDeTarefas() = default;
  FilaDeTarefas(const FilaDeTarefas &) = delete;
  FilaDeTarefas &operator=(const FilaDeTarefas &) = delete;
  ~FilaDeTarefas();
  void adicionar(std::function<void()> f);
  // O fio que chama é o da fila (uma tarefa dela).
  bool nela() const;

private:
  void rodar();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> fila_;
  bool fim_ = false;
  std::thread fio_;
};

// Dorme pelo tempo dado; false quando cancelado antes.
bool dormir(Duracao tempo, std::stop_token parar);

// Contexto cancelável, opcionalmente filho de outro: cancelar o pai cancela o filho.
class Contexto {
public:
  Contexto() = default;
  explicit Contexto(std::stop_token pai);
  Contexto(const Contexto &) = delete;
  Contexto &operator=(const Contexto &) = delete;

  void cancelar() { fonte_.request_stop(); }
  bool cancelado() const { return fonte_.stop_requested(); }
  std::stop_token token() const { return fonte_.get_token(); }

private:
  struct Cancela {
    std::stop_source fonte;
    void operator()() const noexcept { std::stop_source(fonte).request_stop(); }
  };
  std::stop_source fonte_;
  std::unique_ptr<std::stop_callback<Cancela>> elo_;
};

} // namespace tavrel

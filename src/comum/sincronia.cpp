/*
 * Blocks and wakes threads through flags, a counter and a queue, each guarded by its object's
 * mutex and reread by the wait predicate, so a wake that comes before the wait is not lost.
 * FilaDeTarefas also owns a thread, started by the first adicionar and joined by the destructor.
 * Waits given a stop_token also end on a stop request.
 */
#include "comum/sincronia.hpp"

#include <thread>

namespace tavrel {

void Despertador::sinalizar() {
  {
    std::lock_guard trava(mu_);
    pendente_ = true;
  }
  cv_.notify_one();
}

bool Despertador::esperar(Duracao limite, std::stop_token parar) {
  std::unique_lock trava(mu_);
  cv_.wait_for(trava, parar, limite, [&] { return pendente_; });
  // A signal already pending wins over an expired limit or a stop request.
  bool acordou = pendente_;
  pendente_ = false;
  return acordou;
}

FilaDeTarefas::~FilaDeTarefas() {
  {
    std::lock_guard trava(mu_);
    fim_ = true;
  }
  cv_.notify_one();
  if (fio_.joinable())
    fio_.join();
}

void FilaDeTarefas::adicionar(std::function<void()> f) {
  std::lock_guard trava(mu_);
  fila_.push_back(std::move(f));
  if (!fio_.joinable())
    fio_ = std::thread(noFio([this] { rodar(); }));
  cv_.notify_one();
}

bool FilaDeTarefas::nela() const {
  std::lock_guard trava(mu_);
  return fio_.get_id() == std::this_thread::get_id();
}

void FilaDeTarefas::rodar() {
  std::unique_lock trava(mu_);
  for (;;) {
    cv_.wait(trava, [&] { return fim_ || !fila_.empty(); });
    // Empty here means fim_ is set; with two tasks left at destruction, both still run first.
    if (fila_.empty())
      return;
    auto f = std::move(fila_.front());
    fila_.pop_front();
    // Released so that f can call adicionar or nela, which lock mu_.
    trava.unlock();
    f();
    f = nullptr; // solta o que a tarefa prendia antes de voltar à trava
    trava.lock();
  }
}

void Sinal::disparar() {
  // Avisa sob a trava: quem espera só volta depois dela, e pode destruir o sinal assim que voltar.
  std::lock_guard trava(mu_);
  disparado_ = true;
  cv_.notify_all();
}

bool Sinal::disparado() const {
  std::lock_guard trava(mu_);
  return disparado_;
}

bool Sinal::esperar(Duracao limite, std::stop_token parar) const {
  std::unique_lock trava(mu_);
  auto pronto = [&] { return disparado_; };
  // Sem prazo, nada vai ao relógio (agora + o máximo estouraria).
  if (limite == Duracao::max())
    return cv_.wait(trava, parar, pronto);
  return cv_.wait_for(trava, parar, limite, pronto);
}

// Count a task before it starts, or esperar may see zero and return early.
void GrupoEspera::adicionar(int n) {
  std::lock_guard trava(mu_);
  contador_ += n;
}

void GrupoEspera::concluir() {
  std::lock_guard trava(mu_);
  if (--contador_ <= 0)
    cv_.notify_all();
}

bool GrupoEspera::esperar(Duracao limite) {
  std::unique_lock trava(mu_);
  return cv_.wait_for(trava, limite, [&] { return contador_ <= 0; });
}

bool dormir(Duracao tempo, std::stop_token parar) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock trava(mu);
  cv.wait_for(trava, parar, tempo, [] { return false; });
  return !parar.stop_requested();
}

Contexto::Contexto(std::stop_token pai) {
  // If pai has already stopped, the callback runs during this construction and the child starts
  // cancelled.
  elo_ = std::make_unique<std::stop_callback<Cancela>>(pai, Cancela{fonte_});
}

} // namespace tavrel

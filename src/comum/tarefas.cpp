#include "comum/tarefas.hpp"

#include <cstdlib>

#include <algorithm>

#include "comum/fio.hpp"

namespace tavrel {

Tarefas::~Tarefas() { terminar(LimitePadrao); }

Tarefas &tarefasDoProcesso() {
  // Na saída, junta as que já acabaram sem esperar as outras: nenhum fio acabado fica sem
  // join (o TSan os acusaria como vazados) e uma consulta presa não segura o fim. Dali em
  // diante rodar devolve false.
  static auto *grupo = [] {
    auto *g = new Tarefas;
    std::atexit([] { tarefasDoProcesso().terminar(Duracao::zero()); });
    return g;
  }();
  return *grupo;
}

void Tarefas::juntarAcabados(std::vector<Fio> &fios) {
  std::erase_if(fios, [&](Fio &f) {
    bool acabou;
    {
      std::lock_guard trava(estado_->mu);
      acabou = *f.acabou;
    }
    if (acabou)
      f.fio.join(); // já saiu do corpo: volta na hora
    return acabou;
  });
}

bool Tarefas::rodar(std::function<void(std::stop_token)> f) {
  std::lock_guard trava(mu_);
  if (terminado_)
    return false;
  juntarAcabados(fios_);
  auto acabou = std::make_shared<bool>(false);
  auto corpo = [e = estado_, acabou, f = std::move(f)]() mutable {
    f(e->fim.get_token());
    f = nullptr; // o que a tarefa prendia (talvez o dono do grupo) é solto antes de contar o fim
    {
      std::lock_guard t(e->mu);
      *acabou = true;
    }
    e->cv.notify_all();
  };
  fios_.push_back(Fio{std::thread(noFio(std::move(corpo))), std::move(acabou)});
  return true;
}

void Tarefas::pedirFim() {
  std::lock_guard trava(mu_);
  terminado_ = true;
  estado_->fim.request_stop();
}

bool Tarefas::terminar(Duracao limite) {
  // Os fios saem da lista antes da espera: uma tarefa que ainda chame rodar não trava aqui
  // (recebe false na hora).
  std::vector<Fio> fios;
  {
    std::lock_guard trava(mu_);
    terminado_ = true;
    estado_->fim.request_stop();
    fios.swap(fios_);
  }
  // Quem termina de dentro de uma tarefa (o dono solto por ela) não espera por si mesmo.
  const auto eu = std::this_thread::get_id();
  bool todas;
  {
    std::unique_lock t(estado_->mu);
    auto pronto = [&] {
      return std::all_of(fios.begin(), fios.end(),
                         [&](const Fio &f) { return *f.acabou || f.fio.get_id() == eu; });
    };
    if (limite == Duracao::max()) {
      estado_->cv.wait(t, pronto);
      todas = true;
    } else {
      todas = estado_->cv.wait_for(t, limite, pronto);
    }
  }
  juntarAcabados(fios);
  for (auto &f : fios)
    largarFio(std::move(f.fio));
  return todas;
}

} // namespace tavrel

#include "comum/linha.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "comum/fio.hpp"
#include "comum/log.hpp"

namespace tavrel {

namespace asio = boost::asio;

struct LinhaES::Impl {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> trabalho{
      ioc.get_executor()};
  std::stop_source terminando;
  std::mutex mu;
  std::condition_variable cv;
  bool saiu = false; // o fio saiu do io_context
  std::stop_source saida;
  std::thread fio;

  // O trabalho periódico não segura o fim da linha: terminar cancela os prazos de todos.
  struct Vez {
    asio::steady_timer t;
    Duracao periodo;
    std::function<bool()> f;
  };
  std::vector<std::weak_ptr<Vez>> vezes; // sob mu

  void armar(std::shared_ptr<Vez> v) {
    v->t.expires_after(v->periodo);
    auto &t = v->t;
    t.async_wait([this, v = std::move(v)](boost::system::error_code ec) mutable {
      if (!ec && !terminando.stop_requested() && v->f())
        armar(std::move(v));
    });
  }

  void rodar() {
    // Uma exceção que escape de um tratador não derruba a linha das outras conexões.
    for (;;) {
      try {
        ioc.run();
        break;
      } catch (const std::exception &e) {
        logf("linha de E/S: {}", e.what());
      }
    }
    saida.request_stop();
    // Avisa sob a trava: quem espera pode destruir tudo assim que a vir (o fio pode estar largado).
    std::lock_guard t(mu);
    saiu = true;
    cv.notify_all();
  }
};

LinhaES::LinhaES() : impl_(std::make_shared<Impl>()) {
  impl_->fio = std::thread(noFio([i = impl_.get()] { i->rodar(); }));
}

LinhaES::~LinhaES() { terminar(LimitePadrao); }

asio::io_context &LinhaES::contexto() { return impl_->ioc; }

bool LinhaES::nela() const { return impl_->ioc.get_executor().running_in_this_thread(); }

bool LinhaES::terminada() const { return impl_->terminando.stop_requested(); }

std::stop_token LinhaES::terminando() const { return impl_->terminando.get_token(); }

std::stop_token LinhaES::saida() const { return impl_->saida.get_token(); }

bool LinhaES::terminar(Duracao limite) {
  auto &i = *impl_;
  // Fora da trava: quem desiste só posta na linha.
  i.terminando.request_stop();
  {
    // Sem a guarda, o io_context volta quando o trabalho em curso acabar.
    std::lock_guard t(i.mu);
    i.trabalho.reset();
  }
  asio::post(i.ioc, [&i] {
    std::vector<std::weak_ptr<Impl::Vez>> vezes;
    {
      std::lock_guard t(i.mu);
      vezes.swap(i.vezes);
    }
    for (auto &fraca : vezes)
      if (auto v = fraca.lock())
        v->t.cancel();
  });
  if (nela()) {
    i.ioc.stop();
    if (i.fio.joinable())
      largarFio(std::move(i.fio)); // sai sozinho quando o tratador atual voltar
    return false;
  }
  bool aTempo;
  {
    std::unique_lock t(i.mu);
    aTempo = i.cv.wait_for(t, limite, [&] { return i.saiu; });
  }
  if (!aTempo)
    logf("aviso: linha de E/S ainda ocupada depois de {} ms: parando",
         std::chrono::duration_cast<std::chrono::milliseconds>(limite).count());
  i.ioc.stop();
  if (i.fio.joinable())
    i.fio.join();
  return aTempo;
}

void LinhaES::postar(std::function<void()> f) { asio::post(impl_->ioc, std::move(f)); }

bool LinhaES::rodarNela(const std::function<void()> &f) {
  if (nela()) {
    f();
    return true;
  }
  auto &i = *impl_;
  // Sob a trava da linha: a volta de f e a saída do fio acordam a mesma espera. Saído o fio, o
  // io_context não roda mais nada, e f (que é de quem espera) só é destruída com ele.
  bool feito = false;
  asio::post(i.ioc, [&i, &f, &feito] {
    f();
    std::lock_guard t(i.mu);
    feito = true;
    i.cv.notify_all();
  });
  std::unique_lock t(i.mu);
  i.cv.wait(t, [&] { return feito || i.saiu; });
  return feito;
}

std::function<void(std::function<void()>)> LinhaES::postarDeFora() const {
  // Segurar a Impl durante o post basta: o fio já foi juntado quando a LinhaES some, e o que
  // ficar na fila é destruído com o io_context.
  return [fraca = std::weak_ptr<Impl>(impl_)](std::function<void()> f) {
    if (auto i = fraca.lock())
      asio::post(i->ioc, std::move(f));
  };
}

void LinhaES::aCada(Duracao periodo, std::function<bool()> f) {
  auto &i = *impl_;
  auto v = std::make_shared<Impl::Vez>(Impl::Vez{asio::steady_timer(i.ioc), periodo, std::move(f)});
  {
    std::lock_guard t(i.mu);
    if (i.terminando.stop_requested())
      return;
    std::erase_if(i.vezes, [](const std::weak_ptr<Impl::Vez> &w) { return w.expired(); });
    i.vezes.push_back(v);
  }
  i.armar(std::move(v));
}

} // namespace tavrel

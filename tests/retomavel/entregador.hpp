// Transporte que entrega o que chega numa linha própria, montado sobre outro transporte: o
// fluxo fica sem tarefa leitora, como com o WebSocket, mas com as falhas do par em memória
// (quadros partidos entre entregas, quedas no meio de um quadro).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "retomavel/quadro.hpp"
#include "retomavel/transporte.hpp"

namespace tavrel::retomavel::teste {

class Entregador final : public Transporte {
public:
  explicit Entregador(std::shared_ptr<Transporte> dentro)
      : e_(std::make_shared<Estado>(std::move(dentro))) {
    escritor_ = std::thread([e = e_] { e->escrever(); });
  }
  ~Entregador() override {
    Fechar();
    // Solto pela própria linha de entrega: ela termina sozinha, com o estado que segura.
    for (auto *t : {&escritor_, &entregador_})
      if (t->joinable()) {
        if (t->get_id() == std::this_thread::get_id())
          t->detach();
        else
          t->join();
      }
  }

  Resultado<std::size_t> Ler(std::span<std::uint8_t> destino) override {
    return e_->dentro->Ler(destino);
  }
  bool Entregar(AoReceber r, AoCair c) override {
    entregador_ = std::thread([e = e_, r = std::move(r), c = std::move(c)] {
      {
        std::lock_guard trava(e->mu);
        e->linha = std::this_thread::get_id();
      }
      Bytes buf(65536);
      for (;;) {
        auto n = e->dentro->Ler(buf);
        if (!n)
          return c(n.erro());
        r(std::span(buf).first(*n));
      }
    });
    return true;
  }
  // Só enfileira; espera com a fila cheia, menos na linha de entrega.
  Erro EscreverPartes(Partes partes) override {
    Bytes b;
    for (auto p : partes)
      b.insert(b.end(), p.begin(), p.end());
    std::unique_lock trava(e_->mu);
    if (std::this_thread::get_id() != e_->linha)
      e_->cv.wait(trava, [&] { return e_->naFila < (1u << 20) || e_->fechado; });
    if (e_->fechado)
      return Erro("transporte fechado");
    e_->naFila += b.size();
    e_->fila.push_back(std::move(b));
    e_->cv.notify_all();
    return {};
  }
  void Fechar() override {
    {
      std::lock_guard trava(e_->mu);
      e_->fechado = true;
    }
    e_->cv.notify_all();
    e_->dentro->Fechar();
  }
  // O que já está na fila sai antes do fechamento (o quadro de fim, por exemplo).
  void Encerrar() override {
    {
      std::unique_lock trava(e_->mu);
      e_->cv.wait_for(trava, std::chrono::seconds(2),
                      [&] { return e_->naFila == 0 || e_->fechado; });
    }
    Fechar();
  }
  void PrazoLeitura(Instante p) override { e_->dentro->PrazoLeitura(p); }
  void PrazoEscrita(Instante p) override { e_->dentro->PrazoEscrita(p); }

private:
  struct Estado {
    explicit Estado(std::shared_ptr<Transporte> t) : dentro(std::move(t)) {}
    void escrever() {
      std::unique_lock trava(mu);
      for (;;) {
        cv.wait(trava, [&] { return !fila.empty() || fechado; });
        if (fila.empty())
          return;
        Bytes b = std::move(fila.front());
        fila.pop_front();
        trava.unlock();
        Erro e = dentro->Escrever(b);
        trava.lock();
        naFila -= b.size();
        cv.notify_all();
        if (e) {
          fechado = true;
          trava.unlock();
          dentro->Fechar();
          return;
        }
      }
    }
    std::shared_ptr<Transporte> dentro;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Bytes> fila;
    std::size_t naFila = 0;
    bool fechado = false;
    std::thread::id linha; // a linha de entrega
  };
  std::shared_ptr<Estado> e_;
  std::thread escritor_, entregador_;
};

} // namespace tavrel::retomavel::teste

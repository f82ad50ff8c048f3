// Transporte que entrega o que chega, montado sobre outro transporte: o fluxo fica sem tarefa
// leitora, como com o WebSocket, mas com as falhas do par em memória (quadros partidos entre
// entregas, quedas no meio de um quadro). Entrega numa linha própria ou, como o WebSocket do
// agente, na linha de E/S dada (e, fechado, não entrega mais nada).
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "comum/agenda.hpp"
#include "retomavel/quadro.hpp"
#include "retomavel/transporte.hpp"

namespace tavrel::retomavel::teste {

class Entregador final : public Transporte {
public:
  explicit Entregador(std::shared_ptr<Transporte> dentro, Agenda *linha = nullptr)
      : e_(std::make_shared<Estado>(std::move(dentro), linha)) {
    escritor_ = std::thread([e = e_] { e->escrever(); });
  }
  ~Entregador() override {
    {
      // Como o WebSocket depois de Parar: solto, nada mais chega a quem recebia.
      std::lock_guard trava(e_->mu);
      e_->solto = true;
    }
    Fechar();
    // Solto pela própria linha de entrega: ela termina sozinha, com o estado que segura. Na
    // linha de E/S, a tarefa que lê também: depois de Fechar, a leitura falha e ela acaba.
    for (auto *t : {&escritor_, &entregador_})
      if (t->joinable()) {
        if (t->get_id() == std::this_thread::get_id() || (t == &entregador_ && e_->naEntrega()))
          t->detach();
        else
          t->join();
      }
  }

  Resultado<std::size_t> Ler(std::span<std::uint8_t> destino) override {
    return e_->dentro->Ler(destino);
  }
  bool Entregar(AoReceber r, AoCair c) override {
    entregador_ = std::thread([e = e_, r = std::move(r), c = std::move(c)]() mutable {
      {
        std::lock_guard trava(e->mu);
        e->linha = std::this_thread::get_id();
      }
      Bytes buf(65536);
      for (;;) {
        auto n = e->dentro->Ler(buf);
        if (!e->na) {
          if (!n)
            return c(n.erro());
          r(std::span(buf).first(*n));
          continue;
        }
        // Na linha de E/S, em ordem; o que chega depois do fechamento não é entregue.
        Bytes chegou = n ? Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(*n)) : Bytes{};
        Erro queda = n ? Erro{} : n.erro();
        e->na->postar([e, r, c, chegou = std::move(chegou), queda]() mutable {
          {
            std::lock_guard trava(e->mu);
            if (e->solto || e->caiu || (e->fechado && !queda))
              return;
            e->caiu = bool(queda);
          }
          if (queda)
            return c(std::move(queda));
          r(chegou);
        });
        if (!n)
          return;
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
    if (!e_->naEntregaTravado())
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
    Estado(std::shared_ptr<Transporte> t, Agenda *l) : dentro(std::move(t)), na(l) {}
    // Quem chama está onde se entrega (ali, escrever não espera).
    bool naEntregaTravado() const { return na ? na->nela() : std::this_thread::get_id() == linha; }
    bool naEntrega() {
      std::lock_guard trava(mu);
      return naEntregaTravado();
    }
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
    std::thread::id linha; // a linha de entrega própria
    Agenda *na;            // ou a linha de E/S em que se entrega
    bool caiu = false;     // a queda já foi entregue
    bool solto = false;    // o transporte foi destruído
  };
  std::shared_ptr<Estado> e_;
  std::thread escritor_, entregador_;
};

} // namespace tavrel::retomavel::teste

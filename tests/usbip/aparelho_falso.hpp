// Aparelho de teste para o motor: cada transferência fica pendente até o teste a concluir,
// e um cancelamento a conclui com USBD_STATUS_CANCELED (a menos que seja ignorado).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "comum/sincronia.hpp"
#include "usbip/motor.hpp"

namespace tavrel::usbip::teste {

class AparelhoFalso : public Aparelho {
public:
  using Bytes = std::vector<std::uint8_t>;
  struct Envio {
    TipoTransferencia tipo;
    std::uint8_t endpoint;
    bool in;
    std::vector<std::uint8_t> buffer;
    std::size_t tamanho;
  };

  class P : public Pendente {
  public:
    explicit P(std::size_t tamanho) : buf_(tamanho) {}
    void Cancelar() override {
      {
        std::lock_guard t(mu_);
        ++cancelamentos;
        if (ignorarCancelar)
          return;
      }
      concluir({}, 0, usbdk::UsbdCancelado);
    }
    Conclusao Esperar() override {
      if (aoEsperar)
        aoEsperar();
      std::unique_lock t(mu_);
      cv_.wait(t, [&] { return pronta_; });
      ++esperas;
      return {buf_, n_, st_};
    }
    void AoConcluir(std::function<void()> f) override {
      std::unique_lock t(mu_);
      if (!pronta_) {
        f_ = std::move(f);
        return;
      }
      t.unlock();
      f();
    }
    void concluir(const std::vector<std::uint8_t> &dados, std::uint64_t n, std::uint32_t st) {
      std::function<void()> f;
      {
        std::lock_guard t(mu_);
        if (pronta_)
          return;
        pronta_ = true;
        std::copy_n(dados.begin(), std::min(dados.size(), buf_.size()), buf_.begin());
        n_ = n;
        st_ = st;
        f = std::move(f_);
        cv_.notify_all();
      }
      if (f)
        f();
    }
    // Faz o cancelamento não concluir a transferência (ela segue pendente).
    void ignorar() {
      std::lock_guard t(mu_);
      ignorarCancelar = true;
    }
    int quantosCancelamentos() {
      std::lock_guard t(mu_);
      return cancelamentos;
    }
    int cancelamentos = 0, esperas = 0; // lidos direto só depois que a sessão terminou
    std::function<void()> aoEsperar;    // o de AparelhoFalso quando foi enviada

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool ignorarCancelar = false;
    bool pronta_ = false;
    std::vector<std::uint8_t> buf_;
    std::uint64_t n_ = 0;
    std::uint32_t st_ = 0;
    std::function<void()> f_;
  };

  Resultado<std::shared_ptr<Pendente>> Enviar(TipoTransferencia tipo, std::uint8_t endpoint,
                                              bool in, std::span<const std::uint8_t> dados,
                                              std::size_t tamanho) override {
    std::shared_ptr<P> p;
    std::function<void()> antes;
    bool agora;
    {
      std::lock_guard t(mu_);
      if (recusar)
        return Erro("aparelho sendo devolvido ao Windows");
      envios.push_back({tipo, endpoint, in, {dados.begin(), dados.end()}, tamanho});
      p = std::make_shared<P>(std::max(tamanho, dados.size()));
      pendentes.push_back(p);
      cv_.notify_all();
      antes = aoEnviar;
      agora = naHora;
      p->aoEsperar = aoEsperar;
    }
    if (antes)
      antes();
    if (agora)
      p->concluir(Bytes(tamanho, 0x5A), tamanho, 0);
    return std::shared_ptr<Pendente>(p);
  }
  Erro ResetPipe(std::uint8_t ep) override {
    return chamada("ResetPipe " + std::to_string(ep), "UsbDk_ResetPipe: falhou");
  }
  Erro SetAltsetting(int i, int a) override {
    return chamada("SetAltsetting " + std::to_string(i) + " " + std::to_string(a),
                   "UsbDk_SetAltsetting: falhou");
  }
  // As próximas chamadas de controle esperam s disparar (um aparelho que demora a responder).
  void segurarControle(Sinal *s) {
    std::lock_guard t(mu_);
    segurar = s;
  }
  std::vector<std::string> chamadasFeitas() {
    std::lock_guard t(mu_);
    return chamadas;
  }
  bool esperarChamadas(std::size_t n) {
    std::unique_lock t(mu_);
    return cv_.wait_for(t, std::chrono::seconds(5), [&] { return chamadas.size() >= n; });
  }

  // Espera até haver n transferências enviadas.
  bool esperarEnvios(std::size_t n) {
    std::unique_lock t(mu_);
    return cv_.wait_for(t, std::chrono::seconds(5), [&] { return pendentes.size() >= n; });
  }
  std::shared_ptr<P> pendente(std::size_t i) {
    std::lock_guard t(mu_);
    return pendentes.at(i);
  }
  std::size_t quantosEnvios() {
    std::lock_guard t(mu_);
    return envios.size();
  }
  void falharNoControle() {
    std::lock_guard t(mu_);
    falharControle = true;
  }
  Envio envio(std::size_t i) {
    std::lock_guard t(mu_);
    return envios.at(i);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Envio> envios;
  std::vector<std::shared_ptr<P>> pendentes;
  std::vector<std::string> chamadas;
  bool recusar = false;
  bool falharControle = false;
  // Conclui cada transferência dentro de Enviar (um aparelho que responde na hora), com
  // tamanho bytes 0x5A; aoEnviar roda antes disso, fora da trava.
  bool naHora = false;
  std::function<void()> aoEnviar;
  // Roda no começo de cada Esperar (quem monta a resposta).
  std::function<void()> aoEsperar;
  Sinal *segurar = nullptr;

private:
  // The call is recorded and announced before the wait, so esperarChamadas can see it while it is
  // still held. The wait happens outside mu_, and falharControle is read afterwards, so a test can
  // still choose failure during the hold.
  Erro chamada(std::string nome, const char *erro) {
    Sinal *s;
    {
      std::lock_guard t(mu_);
      chamadas.push_back(std::move(nome));
      s = segurar;
      cv_.notify_all();
    }
    if (s)
      s->esperar(std::chrono::seconds(10));
    std::lock_guard t(mu_);
    return falharControle ? Erro(erro) : Erro();
  }
};

} // namespace tavrel::usbip::teste

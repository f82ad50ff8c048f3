// O transporte do túnel: o cliente WebSocket no modo de fluxo, com os prazos do fluxo
// retomável.
#include <atomic>

#include "agente/cliente_ws.hpp"
#include "agente/tunel.hpp"

namespace tavrel::agente {

using retomavel::Instante;
using retomavel::Relogio;

namespace {

// Tempo que o fechamento espera a resposta do servidor.
constexpr auto PrazoFechar = std::chrono::seconds(2);

// Prazos absolutos guardados como contagem do relógio; zero = sem prazo.
Duracao restante(const std::atomic<Relogio::rep> &prazo) {
  auto p = prazo.load();
  if (p == 0)
    return Duracao::max();
  auto resta = Instante(Relogio::duration(p)) - Relogio::now();
  return resta > Duracao::zero() ? resta : Duracao::zero();
}

class TransporteTunel final : public retomavel::Transporte {
public:
  explicit TransporteTunel(std::shared_ptr<ClienteWS> c) : c_(std::move(c)) {}
  // Pode ser solto na linha de E/S: o cliente só pede que a leitura acabe, e o que ainda roda
  // dele na linha o segura até lá.
  ~TransporteTunel() override { c_->Parar(); }

  Resultado<std::size_t> Ler(std::span<std::uint8_t> destino) override {
    auto prazo = restante(prazoLeitura_);
    if (prazo == Duracao::zero())
      return Erro("tempo esgotado na leitura", TipoErro::Tempo);
    return c_->LerBytes(destino, prazo);
  }
  bool Entregar(AoReceber aoReceber, AoCair aoCair) override {
    c_->Entregar(std::move(aoReceber), std::move(aoCair));
    return true;
  }
  // Cada chamada é uma mensagem binária.
  Erro EscreverPartes(retomavel::Partes partes) override {
    auto prazo = restante(prazoEscrita_);
    if (prazo == Duracao::zero())
      return Erro("tempo esgotado na escrita", TipoErro::Tempo);
    return c_->Enviar(true, partes, prazo);
  }
  void Fechar() override { c_->FecharJa(); }
  void Encerrar() override { c_->Encerrar(PrazoFechar); }
  void PrazoLeitura(Instante p) override { prazoLeitura_ = p.time_since_epoch().count(); }
  void PrazoEscrita(Instante p) override { prazoEscrita_ = p.time_since_epoch().count(); }

private:
  std::shared_ptr<ClienteWS> c_;
  std::atomic<Relogio::rep> prazoLeitura_{0}, prazoEscrita_{0};
};

} // namespace

void discarTunelWS(LinhaES &linha, const ClienteHTTP &cliente, const std::string &url,
                   Duracao prazo, std::size_t limite, std::stop_token parar, AoDiscarTunel pronto) {
  ClienteWS::DiscarSemEsperar(
      linha, cliente, url, prazo, ClienteWS::Modo::Fluxo, limite, std::move(parar),
      [pronto = std::move(pronto)](Resultado<std::shared_ptr<ClienteWS>> c) {
        if (!c)
          return pronto(c.erro());
        pronto(std::shared_ptr<retomavel::Transporte>(
            std::make_shared<TransporteTunel>(std::move(*c))));
      });
}

} // namespace tavrel::agente

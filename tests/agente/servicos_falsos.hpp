// Os serviços do agente que uma sessão de aparelho usa, falsos: anotam o que a sessão pede e
// rodam as tarefas dela num grupo próprio. A discagem dos túneis é a do teste (padrão: falha).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../retomavel/entregador.hpp"
#include "agente/servicos.hpp"
#include "comum/tarefas.hpp"

namespace teste {

class ServicosFalsos : public tavrel::agente::ServicosAgente {
public:
  using Transporte = tavrel::retomavel::Transporte;
  using FuncaoDiscar = std::function<tavrel::Resultado<std::shared_ptr<Transporte>>(
      const std::string &sessao, std::int64_t canal, const std::string &lado)>;

  ~ServicosFalsos() override { tarefas.terminar(std::chrono::seconds(15)); }

  bool mandar(tavrel::protocolo::Mensagem m) override {
    std::lock_guard t(mu);
    mensagens_.push_back(std::move(m));
    return true;
  }
  void avisar(const std::string &texto) override {
    std::lock_guard t(mu);
    avisos_.push_back(texto);
  }
  void enviarDiagnostico(const std::string &motivo, const std::string &texto) override {
    std::lock_guard t(mu);
    diagnosticos_.emplace_back(motivo, texto);
  }
  void varrer() override {
    std::lock_guard t(mu);
    ++varreduras_;
  }
  void rodar(std::function<void(std::stop_token)> f) override { tarefas.rodar(std::move(f)); }
  tavrel::LinhaES &linha() override { return linhaES; }
  std::stop_token parada() const override { return tarefas.parada(); }
  // Na hora, pela discagem do teste; os túneis do agente entregam o que chega na linha dele,
  // então o par em memória do teste ganha um entregador nessa linha.
  void discarTunel(const std::string &sessao, std::int64_t canal, const std::string &lado,
                   std::stop_token, AoDiscar pronto) override {
    FuncaoDiscar d;
    {
      std::lock_guard t(mu);
      d = discar;
    }
    if (!d)
      return pronto(tavrel::Erro("sem servidor no teste"));
    auto r = d(sessao, canal, lado);
    if (r)
      r = std::shared_ptr<Transporte>(
          std::make_shared<tavrel::retomavel::teste::Entregador>(*r, &linhaES));
    pronto(std::move(r));
  }

  std::vector<tavrel::protocolo::Mensagem> mensagens() const {
    std::lock_guard t(mu);
    return mensagens_;
  }
  std::vector<std::string> avisos() const {
    std::lock_guard t(mu);
    return avisos_;
  }
  std::vector<std::pair<std::string, std::string>> diagnosticos() const {
    std::lock_guard t(mu);
    return diagnosticos_;
  }
  int varreduras() const {
    std::lock_guard t(mu);
    return varreduras_;
  }

  mutable std::mutex mu;
  FuncaoDiscar discar; // guardado por mu
  tavrel::LinhaES linhaES;
  // Por último: terminado antes de o resto sumir.
  tavrel::Tarefas tarefas;

private:
  std::vector<tavrel::protocolo::Mensagem> mensagens_;
  std::vector<std::string> avisos_;
  std::vector<std::pair<std::string, std::string>> diagnosticos_;
  int varreduras_ = 0;
};

} // namespace teste

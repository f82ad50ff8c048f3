// Ambiente dos testes do agente: configuração numa pasta temporária, lista USB controlada
// pelo teste e o laço principal numa linha própria.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "acesso.hpp"
#include "agente/agente.hpp"
#include "agente/tls.hpp"

namespace teste {

using namespace std::chrono_literals;
using tavrel::agente::Agente;
using tavrel::agente::Config;
using tavrel::agente::Estado;
using tavrel::agente::Prazos;

// Olha a condição a cada 10 ms até ela valer ou o prazo passar.
template <class F> bool ate(F condicao, std::chrono::milliseconds limite = 5s) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    if (condicao())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return condicao();
}

inline Prazos prazosRapidos() {
  Prazos p;
  p.esperaInicial = 100ms;
  p.esperaMaxima = 500ms;
  p.discar = 3s;
  p.resposta = 3s;
  p.varredura = 50ms;
  p.latencia = 50ms;
  p.saidaMensagens = 50ms;
  return p;
}

class Ambiente {
public:
  Ambiente(const std::string &papel, const std::string &servidor, const std::string &credencial,
           Prazos prazos = prazosRapidos()) {
    std::random_device rd;
    pasta = std::filesystem::temp_directory_path() / ("tavrel-agente-" + std::to_string(rd()));
    auto c = tavrel::agente::CarregarConfig(pasta / (papel + ".json"));
    if (!c.config)
      throw std::runtime_error(c.erro.texto());
    cfg = c.config;
    {
      std::lock_guard t(cfg->mu);
      cfg->Papel = papel;
      cfg->Modo = "app";
      cfg->Servidor = servidor;
      cfg->Credencial = credencial;
    }
    agente = Agente::Novo(cfg, prazos,
                          [this]() -> tavrel::Resultado<std::vector<tavrel::usbenum::Dispositivo>> {
                            std::lock_guard t(muLista);
                            if (erroListar)
                              return tavrel::Erro("falha simulada");
                            return lista;
                          });
    agente->AoMudar = [this](const Estado &) { ++pushes; };
  }
  ~Ambiente() {
    if (laco.joinable()) {
      laco.request_stop();
      laco.join();
    }
    // As tarefas de fundo do agente usam as funções deste ambiente (lista, AoMudar): ele só
    // sai de cena depois que elas soltam o agente.
    agente->PararTudo();
    for (int i = 0; i < 1500 && agente.use_count() > 1; ++i)
      std::this_thread::sleep_for(10ms);
    agente.reset();
    std::error_code ec;
    std::filesystem::remove_all(pasta, ec);
  }

  void executar() {
    laco = std::jthread([a = agente](std::stop_token t) { a->Executar(t); });
  }

  void definirLista(std::vector<tavrel::usbenum::Dispositivo> l, bool erro = false) {
    std::lock_guard t(muLista);
    lista = std::move(l);
    erroListar = erro;
  }

  template <class F> bool esperar(F condicao, std::chrono::milliseconds limite = 5s) {
    return ate([&] { return condicao(agente->Estado()); }, limite);
  }

  std::filesystem::path pasta;
  std::shared_ptr<Config> cfg;
  std::shared_ptr<Agente> agente;
  std::jthread laco;
  std::atomic<int> pushes{0};
  std::mutex muLista;
  std::vector<tavrel::usbenum::Dispositivo> lista;
  bool erroListar = false;
};

} // namespace teste

// Peças comuns dos testes do App: pasta temporária, uma janela falsa que anota o que o App
// pediu e a espera por uma condição.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "janela/janela.hpp"
#include "protocolo/json.hpp"

namespace tavrel::teste {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocolo::Json;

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

// A pasta de configurações ("Tavrel") dentro de uma pasta temporária que ainda não existe.
struct PastaTeste {
  fs::path raiz, pasta;
  PastaTeste() {
    std::random_device rd;
    raiz = fs::temp_directory_path() / ("tavrel-app-" + std::to_string(rd()));
    pasta = raiz / "Tavrel";
  }
  ~PastaTeste() {
    std::error_code ec;
    fs::remove_all(raiz, ec);
  }
};

class JanelaFalsa : public janela::Janela {
public:
  void DefinirTitulo(const std::string &t) override {
    std::lock_guard trava(mu);
    titulos.push_back(t);
  }
  void DefinirTamanho(int l, int a) override {
    std::lock_guard trava(mu);
    tamanhos.emplace_back(l, a);
  }
  void Emitir(const std::string &evento, const std::string &dados) override {
    std::lock_guard trava(mu);
    eventos.emplace_back(evento, Json::parse(dados));
  }
  void Fechar() override {
    std::lock_guard trava(mu);
    ++fechar;
  }

  std::vector<Json> de(const std::string &evento) {
    std::lock_guard trava(mu);
    std::vector<Json> r;
    for (const auto &[e, d] : eventos)
      if (e == evento)
        r.push_back(d);
    return r;
  }
  int fechou() {
    std::lock_guard trava(mu);
    return fechar;
  }

  std::mutex mu;
  std::vector<std::string> titulos;
  std::vector<std::pair<int, int>> tamanhos;
  std::vector<std::pair<std::string, Json>> eventos;
  int fechar = 0;
};

inline agente::Prazos prazosRapidos() {
  agente::Prazos p;
  p.esperaInicial = 100ms;
  p.esperaMaxima = 500ms;
  p.discar = 3s;
  p.resposta = 3s;
  p.saidaMensagens = 50ms;
  return p;
}

// Ajustes de teste: versão de desenvolvimento, sem servidor embutido, a pasta dada.
inline app::Ajustes ajustes(const fs::path &pasta, std::string versao = "dev",
                            std::string servidor = "") {
  app::Ajustes a;
  a.construcao.Versao = std::move(versao);
  a.construcao.Servidor = std::move(servidor);
  a.pasta = pasta;
  a.prazos = prazosRapidos();
  return a;
}

inline std::unique_ptr<app::App> novoApp(const std::string &papel, app::Ajustes a) {
  auto r = app::App::NovoApp(papel, std::move(a));
  if (!r)
    throw std::runtime_error(r.erro().texto());
  return std::move(*r);
}

} // namespace tavrel::teste

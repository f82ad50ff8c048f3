// Servidor USB/IP de teste: um aparelho simulado capturado, servido em 127.0.0.1 por TCP,
// uma tarefa por conexão.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "usbdk/simulado.hpp"
#include "usbip/conexao_tcp.hpp"
#include "usbip/servidor.hpp"

namespace tavrel::usbip::teste {

struct ServidorSimulado {
  std::shared_ptr<usbdk::Aparelho> capturado;
  std::unique_ptr<AparelhoUsbDk> ap;
  Exportado exp;
  Registro reg;
  std::unique_ptr<EscutaTCP> escuta;
  std::thread aceitador;
  std::mutex mu;
  std::list<std::thread> conexoes;
  std::vector<Erro> fins;
  std::atomic<int> terminadas{0};

  explicit ServidorSimulado(const std::string &id = usbdk::simulado::IdLaco) {
    usbdk::usarSimulado(true);
    usbdk::Info info;
    auto lista = usbdk::Listar();
    EXPECT_TRUE(lista);
    for (auto &i : *lista)
      if (i.IDWindows() == id)
        info = i;
    auto e = ExportarUsbDk("1-1", info);
    EXPECT_TRUE(e) << e.erro().texto();
    exp = *e;
    auto c = usbdk::Iniciar(info);
    EXPECT_TRUE(c) << c.erro().texto();
    capturado = *c;
    ap = std::make_unique<AparelhoUsbDk>(capturado);
    auto l = EscutaTCP::Abrir(0);
    EXPECT_TRUE(l) << l.erro().texto();
    escuta = std::move(*l);
    aceitador = std::thread([this] {
      for (;;) {
        auto conn = escuta->Aceitar();
        if (!conn)
          return;
        std::lock_guard t(mu);
        conexoes.emplace_back([this, c = std::shared_ptr<Conexao>(std::move(*conn))] {
          Erro fim = ServirComRegistro(*c, *ap, &reg, exp);
          c->fechar();
          std::lock_guard t(mu);
          fins.push_back(fim);
          ++terminadas;
        });
      }
    });
  }
  ~ServidorSimulado() {
    escuta->Fechar();
    aceitador.join();
    for (auto &t : conexoes)
      t.join();
    ap->Parar();
    usbdk::usarSimulado(false);
  }
  std::uint16_t porta() const { return escuta->Porta(); }
  // Espera até n conexões terminarem.
  bool esperarFins(int n) {
    for (int i = 0; i < 500 && terminadas < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return terminadas >= n;
  }
};

} // namespace tavrel::usbip::teste

// Servidor USB/IP de teste: um aparelho simulado capturado e servido em 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include "usbdk/simulado.hpp"
#include "usbiphost/servidor_tcp.hpp"

namespace tavrel::usbip::teste {

// Switches to the simulated backend before capturing, and back only after the server is gone,
// since the server holds a device captured from it. If the capture fails, the test is marked as
// failed but goes on with s empty, and the accessors need s.
struct ServidorSimulado {
  std::unique_ptr<usbiphost::ServidorTCP> s;
  explicit ServidorSimulado(const std::string &id = usbdk::simulado::IdLaco) {
    usbdk::usarSimulado(true);
    auto r = usbiphost::ServidorTCP::Capturar(id);
    if (!r)
      ADD_FAILURE() << r.erro().texto();
    else
      s = std::move(*r);
  }
  ~ServidorSimulado() {
    s.reset();
    usbdk::usarSimulado(false);
  }
  std::uint16_t porta() const { return s->Porta(); }
  AparelhoUsbDk &ap() { return s->Aparelho(); }
  usbdk::Aparelho &capturado() { return s->Aparelho().capturado(); }
  Registro &reg() { return s->Registro(); }
  const Exportado &exp() const { return s->Exportado(); }
};

} // namespace tavrel::usbip::teste

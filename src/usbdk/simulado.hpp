// Backend simulado: aparelhos USB de software com descritores realistas, escolhido em tempo
// de execução (TAVREL_USB_SIMULADO=1). A enumeração USB lista o mesmo catálogo.
#pragma once

#include <chrono>
#include <vector>

#include "usbdk/usbdk.hpp"

namespace tavrel::usbdk::simulado {

// Os aparelhos simulados, como a captura os lista: uma porta serial CDC-ACM que devolve o que
// recebe, um aparelho de fabricante com laço bulk IN/OUT e um endpoint de interrupção, e um
// teclado HID.
std::vector<Info> Catalogo();

// Ids do Windows dos três aparelhos do catálogo.
inline constexpr const char *IdSerial = "USB\\VID_1209&PID_7A01\\TAVSIM0001";
inline constexpr const char *IdLaco = "USB\\VID_1209&PID_7A02\\TAVSIM0002";
inline constexpr const char *IdTeclado = "USB\\VID_1209&PID_7A03\\5&2C3D4E&0&3";

Backend &backendSimulado();

// Controle de teste: quanto cada captura demora antes de concluir (zero no começo).
void DefinirAtrasoCaptura(std::chrono::milliseconds atraso);

// Controles de teste de um aparelho simulado capturado.
class Controle {
public:
  virtual ~Controle() = default;
  // O aparelho some: as pendentes concluem com USBD_STATUS_DEVICE_GONE, e as próximas também.
  virtual void Desplugar() = 0;
  // Atraso aplicado a cada conclusão.
  virtual void DefinirLatencia(std::chrono::microseconds atraso) = 0;
};

// O controle de um aparelho capturado pelo backend simulado; nullptr para os outros.
Controle *controle(Aparelho &ap);

} // namespace tavrel::usbdk::simulado

// Os aparelhos simulados, no formato da enumeração do Windows.
#include "usbenum/sysfs.hpp"

namespace tavrel::usbenum {

std::vector<Dispositivo> listarSimulados() {
  std::vector<Dispositivo> r = {
      {"USB\\VID_1A86&PID_7523\\SIM0001", "Serial simulada (eco)", descreverClasse("Ports"),
       "Ports", "1A86", "7523", "usbser"},
      {"USB\\VID_04B4&PID_1004\\SIM0002", "Loopback simulado", descreverClasse("USB"), "USB",
       "04B4", "1004", "WinUSB"},
      {"USB\\VID_1C4F&PID_0002\\SIM0003", "Teclado simulado", std::string(DescricaoEntrada),
       std::string(ClasseEntrada), "1C4F", "0002", "kbdhid"},
  };
  ordenarPorNome(r);
  return r;
}

} // namespace tavrel::usbenum

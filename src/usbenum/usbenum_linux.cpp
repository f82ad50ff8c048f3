// Listar no Linux: aparelhos simulados com TAVREL_USB_SIMULADO=1, senão o sysfs.
#include <cstdlib>
#include <string_view>

#include "usbenum/sysfs.hpp"

namespace tavrel::usbenum {

namespace {
const char *const RaizSysfs = "/sys/bus/usb/devices";

bool simulado() {
  const char *v = std::getenv("TAVREL_USB_SIMULADO");
  return v && std::string_view(v) == "1";
}
} // namespace

Resultado<std::vector<Dispositivo>> Listar() {
  if (simulado())
    return listarSimulados();
  return listarSysfs(RaizSysfs);
}

ResultadoVirtual VerificarVirtual(const std::string &vid, const std::string &pid) {
  if (!simulado())
    return verificarVirtualSysfs(RaizSysfs, vid, pid);
  // Simulado: o aparelho importado é um do catálogo, visto pela ferramenta cliente.
  ResultadoVirtual r;
  for (const auto &d : listarSimulados())
    if (d.VID == vid && d.PID == pid) {
      r.encontrado = true;
      r.nos.push_back(NoVirtual{d.ID, d.Nome, d.Classe, d.Driver, 0});
    }
  return r;
}

} // namespace tavrel::usbenum

// Listar no Linux: aparelhos simulados com TAVREL_USB_SIMULADO=1, senão o sysfs.
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "usbenum/sysfs_linux.hpp"
#include "usbenum/vhci_linux.hpp"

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
  // Simulado: os nós são as portas do controlador virtual do substituto; uma porta que não
  // terminou a enumeração conta como o código 10 do Windows (não pôde iniciar).
  ResultadoVirtual r;
  for (const auto &p : vhci::portas()) {
    if (p.VID != vid || p.PID != pid)
      continue;
    NoVirtual no{.ID = fmt::format("USB\\VID_{}&PID_{}\\{}", p.VID, p.PID, p.numero),
                 .Problema = p.iniciado ? 0u : 10u};
    for (const auto &d : listarSimulados())
      if (d.VID == vid && d.PID == pid) {
        no.Nome = d.Nome;
        no.Classe = d.Classe;
        no.Driver = d.Driver;
      }
    if (r.problema == 0)
      r.problema = no.Problema;
    r.encontrado = true;
    r.nos.push_back(no);
  }
  return r;
}

} // namespace tavrel::usbenum

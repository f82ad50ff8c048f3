// Linux: no modo simulado, o substituto ao lado do executável; senão a ferramenta usbip.
#include <cstdlib>
#include <string_view>
#include <unistd.h>

#include "agente/usbiplocal.hpp"

namespace tavrel::agente {

namespace {
bool simulado() {
  const char *v = std::getenv("TAVREL_USB_SIMULADO");
  return v && std::string_view(v) == "1";
}
bool ferramentaDoLinux() { return !simulado() && !std::getenv("TAVREL_USBIP"); }

} // namespace

std::filesystem::path caminhoUsbip() {
  if (const char *c = std::getenv("TAVREL_USBIP"); c && *c)
    return c;
  if (simulado()) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "usbip-substituto";
  }
  for (const char *p : {"/usr/sbin/usbip", "/usr/bin/usbip", "/sbin/usbip"})
    if (::access(p, X_OK) == 0)
      return p;
  return "/usr/sbin/usbip";
}

std::vector<std::string> argumentosAttach(std::uint16_t portaTCP, const std::string &serie) {
  std::vector<std::string> a = {"-t", std::to_string(portaTCP), "attach", "-r", "127.0.0.1", "-b",
                                "1-1"};
  // A ferramenta do Linux não conhece --once nem --serial; o substituto fala como a do Windows.
  if (!ferramentaDoLinux()) {
    a.push_back("--once");
    if (!serie.empty()) {
      a.push_back("--serial");
      a.push_back(serie);
    }
  }
  return a;
}

// O vhci-hcd numera as portas a partir de 0, e 0 quer dizer "sem porta" no agente: a porta do
// Linux vai somada de um e volta ao normal no detach.
std::vector<std::string> argumentosDetach(int porta) {
  return {"detach", "-p", std::to_string(ferramentaDoLinux() ? porta - 1 : porta)};
}

void completarSaidaAttach(Execucao &r, std::uint16_t portaTCP) {
  if (r.erro || !ferramentaDoLinux())
    return;
  Execucao lista = comandoUsbip({"port"});
  if (int n = lista.erro ? -1 : portaNaListagem(lista.saida, portaTCP); n >= 0)
    r.saida += "\nport " + std::to_string(n + 1) + "\n";
}

bool donoAceito(std::uint32_t pid, int pidIniciado) {
  return pidIniciado > 0 && pid == std::uint32_t(pidIniciado);
}

} // namespace tavrel::agente

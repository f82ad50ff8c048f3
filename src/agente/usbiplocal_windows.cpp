// Windows: usbip.exe do usbip-win2 em Arquivos de Programas; o driver conecta como System.
#include <cstdlib>

#include "agente/usbiplocal.hpp"

namespace tavrel::agente {

std::filesystem::path caminhoUsbip() {
  const char *pf = std::getenv("ProgramFiles");
  std::filesystem::path base = (pf && *pf) ? pf : "C:\\Program Files";
  return base / "USBip" / "usbip.exe";
}

std::vector<std::string> argumentosAttach(std::uint16_t portaTCP, const std::string &serie) {
  std::vector<std::string> a = {
      "-t", std::to_string(portaTCP), "attach", "-r", "127.0.0.1", "-b", "1-1", "--once"};
  if (!serie.empty()) {
    a.push_back("--serial");
    a.push_back(serie);
  }
  return a;
}

std::vector<std::string> argumentosDetach(int porta) {
  return {"detach", "-p", std::to_string(porta)};
}

// O usbip-win2 já escreve "port N".
void completarSaidaAttach(Execucao &, std::uint16_t) {}

bool donoAceito(std::uint32_t pid, int) { return pid == 4; }

} // namespace tavrel::agente

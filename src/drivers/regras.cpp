// Regras do estado e da instalação dos drivers no Windows, sobre a Maquina abstrata.
#include "drivers/drivers.hpp"

namespace tavrel::drivers {

namespace {

constexpr const char *ChaveUsbip = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   "{199505b0-b93d-4521-a8c7-897818e0205a}_is1";
// Tried in this order, and the first version found wins. WOW6432Node is spelled out because vmware
// reads these keys without asking for the 64-bit view.
constexpr const char *ChavesVMware[] = {
    "SOFTWARE\\WOW6432Node\\VMware, Inc.\\VMware Workstation",
    "SOFTWARE\\VMware, Inc.\\VMware Workstation",
    "SOFTWARE\\WOW6432Node\\VMware, Inc.\\VMware Player",
};

std::string programFiles(const Maquina &m) {
  // This variable names the 64-bit Program Files even inside a 32-bit process, where ProgramFiles
  // would point to the x86 folder.
  std::string p = m.variavel("ProgramW6432");
  return p.empty() ? "C:\\Program Files" : p;
}

std::string pastaDrivers(const Maquina &m) {
  auto pasta = m.pastaDoPrograma();
  return pasta ? juntar({*pasta, "drivers"}) : "drivers";
}

// Versão do VMware quando o serviço hcmon existe (rodando ou não); senão vazio.
std::string vmware(const Maquina &m) {
  if (!m.servico("hcmon").first)
    return {};
  for (const char *chave : ChavesVMware) {
    std::string v = m.registro(chave, "ProductVersion", false);
    if (!v.empty())
      return v;
  }
  // Must not be empty: verificarWindows takes an empty text as no VMware and would drop the
  // warning.
  return "versão desconhecida";
}

// Any other papel, even an unknown one, follows the client branch here and in the installation.
bool tecnico(std::string_view papel) { return papel == "tecnico"; }

} // namespace

std::string juntar(std::initializer_list<std::string_view> partes) {
  std::string r;
  for (std::string_view p : partes) {
    if (p.empty())
      continue;
    // Only the joint is cleaned: the separators ending r and those starting p give way to one
    // backslash, so "C:\App\" and "\drivers" give C:\App\drivers. The first part keeps its leading
    // bars, which a network path needs.
    if (!r.empty()) {
      while (!r.empty() && (r.back() == '\\' || r.back() == '/'))
        r.pop_back();
      while (!p.empty() && (p.front() == '\\' || p.front() == '/'))
        p.remove_prefix(1);
      r.push_back('\\');
    }
    r.append(p);
  }
  return r;
}

std::string avisoVersaoUsbip(std::string_view instalada) {
  return "Este PC tem o usbip-win2 versão " + std::string(instalada) +
         "; o Tavrel foi testado com a " + std::string(VersaoUsbipTestada) +
         ". Se tiver problemas, desinstale o \"USBip\" em Configurações > Aplicativos, reinicie e "
         "instale de novo por aqui.";
}

std::string avisoVMware(std::string_view versao) {
  return "Este PC tem o VMware (" + std::string(versao) +
         "). Versões antigas do VMware travam o Windows (tela azul em hcmon.sys) quando o driver "
         "do técnico é instalado. Atualize o VMware para a versão mais nova ANTES de continuar.";
}

std::string erroNaoInstalado(std::uint32_t codigo) {
  return "o driver não foi instalado (código " + std::to_string(codigo) +
         "). Reinicie o computador e tente de novo; se continuar, veja se o antivírus bloqueou";
}

std::string erroIniciarInstalador(std::string_view causa) {
  return "não foi possível iniciar o instalador: " + std::string(causa);
}

Estado verificarWindows(const Maquina &m, std::string_view papel) {
  Estado e;
  std::string instalador;
  if (tecnico(papel)) {
    e.Driver = "usbip-win2";
    e.Versao = m.registro(ChaveUsbip, "DisplayVersion", true);
    // Both signs are required: a leftover usbip.exe with no version in the registry counts as not
    // installed.
    e.Instalado = m.existe(juntar({programFiles(m), "USBip", "usbip.exe"})) && !e.Versao.empty();
    e.Ativo = m.servico("usbip2_ude").second;
    // Os dois avisos nunca se encontram: um exige o driver instalado, o outro a falta dele.
    if (e.Instalado && e.Versao != VersaoUsbipTestada)
      e.Aviso = avisoVersaoUsbip(e.Versao);
    if (!e.Instalado) {
      std::string v = vmware(m);
      if (!v.empty())
        e.Aviso = avisoVMware(v);
    }
    instalador = juntar({pastaDrivers(m), "USBip-0.9.7.7-x64.exe"});
  } else {
    e.Driver = "UsbDk";
    e.Instalado = m.existe(juntar({programFiles(m), "UsbDk Runtime Library", "UsbDkHelper.dll"}));
    e.Ativo = m.servico("UsbDk").second;
    instalador = juntar({pastaDrivers(m), "UsbDk_1.0.22_x64.msi"});
  }
  e.Pronto = e.Instalado && e.Ativo;
  // An installed driver whose service is not running is taken as waiting for a restart. Pronto and
  // Reiniciar are therefore never both true, and without the driver both are false.
  e.Reiniciar = e.Instalado && !e.Ativo;
  // Filled in only when the package is on disk; instalarWindows reads an empty Instalador as a
  // missing installer.
  if (m.existe(instalador))
    e.Instalador = instalador;
  return e;
}

ResultadoInstalar instalarWindows(const Maquina &m, std::string_view papel) {
  Estado e = verificarWindows(m, papel);
  // Instalado basta, mesmo que falte reiniciar: nada é executado.
  if (e.Instalado)
    return {e, {}};
  if (e.Instalador.empty())
    return {e, Erro(std::string(ErroInstaladorAusente))};
  std::string programa, parametros;
  if (tecnico(papel)) {
    programa = e.Instalador;
    parametros = "/SILENT /SUPPRESSMSGBOXES /NORESTART";
  } else {
    programa = juntar({m.variavel("SystemRoot"), "System32", "msiexec.exe"});
    // Windows Installer opens the .msi, so the path goes as a parameter, in quotes because folders
    // may have spaces. Both branches ask for no automatic restart, leaving that step to
    // reiniciarWindows.
    parametros = "/i \"" + e.Instalador + "\" /qb /norestart";
  }
  auto codigo = m.executarComoAdmin(programa, parametros, LimiteInstalador);
  if (!codigo)
    return {e, codigo.erro()};
  // This second check decides the outcome, and the exit code only goes into the error text. If
  // msiexec returns 3010 (restart required) and the DLL is in place, the result is a success, with
  // Reiniciar true while the service is not running.
  Estado depois = verificarWindows(m, papel);
  if (depois.Instalado)
    return {depois, {}}; // pode ainda faltar reiniciar
  return {depois, Erro(erroNaoInstalado(*codigo))};
}

Erro reiniciarWindows(const Maquina &m) {
  // Since executarOculto does not wait, an empty error means only that shutdown.exe was started,
  // not that it accepted the restart.
  return m.executarOculto(juntar({m.variavel("SystemRoot"), "System32", "shutdown.exe"}),
                          std::string(ParametrosReinicio));
}

} // namespace tavrel::drivers

/*
 * Tests the driver rules for the two roles, the technician (usbip) and the client (UsbDk on
 * Windows, libusb on Linux). The Windows rules run against an in-memory machine whose files,
 * services and registry each case prepares, and whose installer is a function that can change that
 * same machine. The Linux rules run against a temporary directory tree, with fake pkexec and
 * udevadm scripts placed first in PATH. Other tests compare the result with the real machine, and
 * the JSON keys are checked as exact text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "drivers/drivers.hpp"
#include "drivers/estado_json.hpp"
#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "drivers/drivers_linux.hpp"
#endif

namespace tavrel::drivers {
namespace {

const std::string ChaveUsbip = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                               "{199505b0-b93d-4521-a8c7-897818e0205a}_is1";
const std::string PastaDrivers = "C:\\Program Files\\Tavrel\\drivers";
const std::string UsbipExe = "C:\\Program Files\\USBip\\usbip.exe";
const std::string UsbDkDll = "C:\\Program Files\\UsbDk Runtime Library\\UsbDkHelper.dll";
const std::string InstaladorUsbip = PastaDrivers + "\\USBip-0.9.7.7-x64.exe";
const std::string InstaladorUsbDk = PastaDrivers + "\\UsbDk_1.0.22_x64.msi";

// Um Windows de mentira: arquivos, serviços, registro e o que o instalador faz.
struct MaquinaFalsa : Maquina {
  std::map<std::string, std::string> ambiente{{"ProgramW6432", "C:\\Program Files"},
                                              {"SystemRoot", "C:\\Windows"}};
  std::optional<std::string> pasta = "C:\\Program Files\\Tavrel";
  std::set<std::string> arquivos;
  // The pair is (exists, running). An unregistered service reads as (false, false), so a stopped
  // service and an absent one stay distinct.
  std::map<std::string, std::pair<bool, bool>> servicos;
  std::map<std::string, std::string> reg; // chave|valor|64 -> texto
  // Stands for the elevated process: it returns an exit code or a start error, and may change the
  // machine as a real installer would. The default reports code 0 and installs nothing.
  std::function<Resultado<std::uint32_t>()> instalador = [] { return std::uint32_t(0); };
  // Mutable because the overrides that record commands are const. Elevated and hidden commands
  // share this list, in call order.
  mutable std::vector<std::string> executados;

  std::string variavel(const std::string &n) const override {
    auto it = ambiente.find(n);
    return it == ambiente.end() ? "" : it->second;
  }
  std::optional<std::string> pastaDoPrograma() const override { return pasta; }
  bool existe(const std::string &c) const override { return arquivos.count(c) > 0; }
  std::pair<bool, bool> servico(const std::string &n) const override {
    auto it = servicos.find(n);
    return it == servicos.end() ? std::pair(false, false) : it->second;
  }
  std::string registro(const std::string &c, const std::string &v, bool v64) const override {
    // The 64-bit view ends in "|64" and the other view in a bare "|", so a value stored for one
    // view is not found through the other.
    auto it = reg.find(c + "|" + v + "|" + (v64 ? "64" : ""));
    return it == reg.end() ? "" : it->second;
  }
  Resultado<std::uint32_t> executarComoAdmin(const std::string &p, const std::string &a,
                                             std::chrono::milliseconds limite) const override {
    // Checked inside the fake, so each elevated run in these tests must ask for the 15 minute
    // limit.
    EXPECT_EQ(limite, std::chrono::minutes(15));
    executados.push_back(p + " " + a);
    return instalador();
  }
  Erro executarOculto(const std::string &p, const std::string &a) const override {
    executados.push_back(p + " " + a);
    return {};
  }
  // Sets both signs of an installed usbip-win2, the executable and the version in the 64-bit
  // registry view. Cases that need only one of them fill the maps directly.
  void usbipInstalado(const std::string &versao) {
    arquivos.insert(UsbipExe);
    reg[ChaveUsbip + "|DisplayVersion|64"] = versao;
  }
};

TEST(RegrasWindows, TextosIguaisAosCombinados) {
  struct Caso {
    std::string obtido, esperado;
  } casos[] = {
      {avisoVersaoUsbip("0.9.7.6"),
       "Este PC tem o usbip-win2 versão 0.9.7.6; o Tavrel foi testado com a 0.9.7.7. Se tiver "
       "problemas, desinstale o \"USBip\" em Configurações > Aplicativos, reinicie e instale de "
       "novo por aqui."},
      {avisoVMware("17.5.0"),
       "Este PC tem o VMware (17.5.0). Versões antigas do VMware travam o Windows (tela azul em "
       "hcmon.sys) quando o driver do técnico é instalado. Atualize o VMware para a versão mais "
       "nova ANTES de continuar."},
      {erroNaoInstalado(1603),
       "o driver não foi instalado (código 1603). Reinicie o computador e tente de novo; se "
       "continuar, veja se o antivírus bloqueou"},
      {erroIniciarInstalador("O sistema não pode encontrar o arquivo especificado."),
       "não foi possível iniciar o instalador: O sistema não pode encontrar o arquivo "
       "especificado."},
      {std::string(ErroInstaladorAusente),
       "o instalador do driver não foi encontrado: reinstale o Tavrel"},
      {std::string(ErroPermissaoNegada),
       "a instalação precisa da permissão de administrador (você clicou em Não)"},
      {std::string(ErroInstaladorSemFim), "o instalador do driver não terminou a tempo"},
      {juntar({"C:\\Program Files\\", "USBip", "usbip.exe"}), UsbipExe},
      {juntar({"", "System32", "msiexec.exe"}), "System32\\msiexec.exe"},
  };
  for (const auto &c : casos)
    EXPECT_EQ(c.obtido, c.esperado);
}

// Each case starts from a fresh fake machine and states the whole expected result. The pattern
// across the cases is that files and registry decide whether the driver is installed, a running
// service makes it active and ready, and an installed driver without a running service asks for a
// restart.
TEST(RegrasWindows, Estado) {
  struct Caso {
    std::string nome, papel;
    std::function<void(MaquinaFalsa &)> preparar;
    bool instalado, ativo, pronto, reiniciar;
    std::string versao, aviso, instalador;
  } casos[] = {
      {"tecnico pronto na versao testada", "tecnico",
       [](MaquinaFalsa &m) {
         m.usbipInstalado("0.9.7.7");
         m.servicos["usbip2_ude"] = {true, true};
         m.arquivos.insert(InstaladorUsbip);
       },
       true, true, true, false, "0.9.7.7", "", InstaladorUsbip},
      {"tecnico 0.9.7.6 rodando", "tecnico",
       [](MaquinaFalsa &m) {
         // A version other than the tested one still counts as installed and ready; the difference
         // shows only in the warning.
         m.usbipInstalado("0.9.7.6");
         m.servicos["usbip2_ude"] = {true, true};
       },
       true, true, true, false, "0.9.7.6", avisoVersaoUsbip("0.9.7.6"), ""},
      {"usbip.exe sem entrada de desinstalacao", "tecnico",
       [](MaquinaFalsa &m) { m.arquivos.insert(UsbipExe); }, false, false, false, false, "", "",
       ""},
      {"versao sem usbip.exe", "tecnico",
       [](MaquinaFalsa &m) { m.reg[ChaveUsbip + "|DisplayVersion|64"] = "0.9.7.7"; }, false, false,
       false, false, "0.9.7.7", "", ""},
      {"versao so na vista de 32 bits", "tecnico",
       [](MaquinaFalsa &m) {
         m.arquivos.insert(UsbipExe);
         // The missing "64" puts the version in the other registry view, where it must not count.
         // The expected version is therefore empty and the driver not installed, although
         // usbip.exe exists.
         m.reg[ChaveUsbip + "|DisplayVersion|"] = "0.9.7.7";
       },
       false, false, false, false, "", "", ""},
      {"tecnico instalado, servico parado", "tecnico",
       [](MaquinaFalsa &m) { m.usbipInstalado("0.9.7.7"); }, true, false, false, true, "0.9.7.7",
       "", ""},
      {"hcmon com versao registrada", "tecnico",
       [](MaquinaFalsa &m) {
         // A stopped hcmon is enough for the warning, because its presence matters and not its
         // state. Both VMware products have a version here, and the expected text takes 17.5.0
         // from Workstation rather than 16.0.0 from Player.
         m.servicos["hcmon"] = {true, false};
         m.reg["SOFTWARE\\VMware, Inc.\\VMware Workstation|ProductVersion|"] = "17.5.0";
         m.reg["SOFTWARE\\WOW6432Node\\VMware, Inc.\\VMware Player|ProductVersion|"] = "16.0.0";
       },
       false, false, false, false, "", avisoVMware("17.5.0"), ""},
      {"hcmon sem versao", "tecnico",
       [](MaquinaFalsa &m) {
         m.servicos["hcmon"] = {true, true};
       },
       false, false, false, false, "", avisoVMware("versão desconhecida"), ""},
      {"hcmon com usbip-win2 instalado", "tecnico",
       [](MaquinaFalsa &m) {
         // The same hcmon service gives no warning once usbip-win2 is installed, since the warning
         // is about what to do before installing it.
         m.servicos["hcmon"] = {true, true};
         m.usbipInstalado("0.9.7.7");
         m.servicos["usbip2_ude"] = {true, true};
       },
       true, true, true, false, "0.9.7.7", "", ""},
      {"cliente pronto", "cliente",
       [](MaquinaFalsa &m) {
         m.arquivos.insert(UsbDkDll);
         m.servicos["UsbDk"] = {true, true};
         m.arquivos.insert(InstaladorUsbDk);
       },
       true, true, true, false, "", "", InstaladorUsbDk},
      {"cliente com servico parado", "cliente",
       [](MaquinaFalsa &m) {
         m.arquivos.insert(UsbDkDll);
         m.servicos["UsbDk"] = {true, false};
       },
       true, false, false, true, "", "", ""},
      {"cliente: estado do servico ilegivel", "cliente",
       [](MaquinaFalsa &m) {
         // Without the DLL the service alone does not mean installed, so no restart is requested
         // either. Compare the case above, where the DLL is present and Reiniciar is true.
         m.servicos["UsbDk"] = {true, false};
       },
       false, false, false, false, "", "", ""},
      {"sem ProgramW6432 usa C:\\Program Files", "cliente",
       [](MaquinaFalsa &m) {
         m.ambiente.erase("ProgramW6432");
         m.arquivos.insert(UsbDkDll);
       },
       true, false, false, true, "", "", ""},
      {"caminho do programa desconhecido", "outro",
       [](MaquinaFalsa &m) {
         // With the program folder unknown, the installer is looked up by the relative path
         // "drivers\...". The role "outro" also shows that a role other than "tecnico" is handled
         // as the client.
         m.pasta.reset();
         m.arquivos.insert("drivers\\UsbDk_1.0.22_x64.msi");
       },
       false, false, false, false, "", "", "drivers\\UsbDk_1.0.22_x64.msi"},
  };
  for (const auto &c : casos) {
    MaquinaFalsa m;
    c.preparar(m);
    Estado e = verificarWindows(m, c.papel);
    EXPECT_EQ(e.Driver, c.papel == "tecnico" ? "usbip-win2" : "UsbDk") << c.nome;
    EXPECT_EQ(e.Instalado, c.instalado) << c.nome;
    EXPECT_EQ(e.Ativo, c.ativo) << c.nome;
    EXPECT_EQ(e.Pronto, c.pronto) << c.nome;
    EXPECT_EQ(e.Reiniciar, c.reiniciar) << c.nome;
    EXPECT_EQ(e.Versao, c.versao) << c.nome;
    EXPECT_EQ(e.Aviso, c.aviso) << c.nome;
    EXPECT_EQ(e.Instalador, c.instalador) << c.nome;
  }
}

// Each case lists the exact command lines expected, the error text and whether the driver is
// installed afterwards. An empty error text means success.
TEST(RegrasWindows, Instalar) {
  const std::string msiexec =
      "C:\\Windows\\System32\\msiexec.exe /i \"" + InstaladorUsbDk + "\" /qb /norestart";
  const std::string usbip = InstaladorUsbip + " /SILENT /SUPPRESSMSGBOXES /NORESTART";
  struct Caso {
    std::string nome, papel;
    std::function<void(MaquinaFalsa &)> preparar;
    std::vector<std::string> executados;
    std::string erro;
    bool instaladoDepois;
  } casos[] = {
      {"tecnico: usbip.exe sem entrada roda o instalador",
       "tecnico",
       [](MaquinaFalsa &m) {
         m.arquivos.insert({UsbipExe, InstaladorUsbip});
         // Captures m by reference, so the installer changes the very machine that instalarWindows
         // inspects afterwards. That m lives in the test loop below and outlasts the call.
         m.instalador = [&m] {
           m.usbipInstalado("0.9.7.7");
           return std::uint32_t(0);
         };
       },
       {usbip},
       "",
       true},
      {"cliente: msiexec e falta reiniciar",
       "cliente",
       [](MaquinaFalsa &m) {
         m.arquivos.insert(InstaladorUsbDk);
         m.instalador = [&m] {
           m.arquivos.insert(UsbDkDll);
           // Windows Installer uses 3010 for success with a restart pending. The case expects no
           // error, with the DLL now in place.
           return std::uint32_t(3010);
         };
       },
       {msiexec},
       "",
       true},
      {"instalado com servico parado nao roda nada",
       "cliente",
       [](MaquinaFalsa &m) {
         // The installer file is available on purpose: the empty command list then proves that
         // nothing ran because the driver was already installed, not because there was nothing to
         // run.
         m.arquivos.insert({UsbDkDll, InstaladorUsbDk});
         m.servicos["UsbDk"] = {true, false};
       },
       {},
       "",
       true},
      {"instalador ausente",
       "tecnico",
       [](MaquinaFalsa &) {},
       {},
       std::string(ErroInstaladorAusente),
       false},
      {"usuario recusou a permissao",
       "cliente",
       [](MaquinaFalsa &m) {
         m.arquivos.insert(InstaladorUsbDk);
         m.instalador = [] {
           return Resultado<std::uint32_t>(Erro(std::string(ErroPermissaoNegada)));
         };
       },
       {msiexec},
       std::string(ErroPermissaoNegada),
       false},
      {"instalador termina com 1603 sem instalar",
       "tecnico",
       [](MaquinaFalsa &m) {
         m.arquivos.insert(InstaladorUsbip);
         // The machine is left unchanged, so the driver is still missing after the run and the
         // exit code ends up in the error message.
         m.instalador = [] { return std::uint32_t(1603); };
       },
       {usbip},
       "o driver não foi instalado (código 1603). Reinicie o computador e tente de novo; se "
       "continuar, veja se o antivírus bloqueou",
       false},
  };
  for (const auto &c : casos) {
    MaquinaFalsa m;
    c.preparar(m);
    // Taken before the installation so that a failed attempt can be compared with it. The
    // comparison goes through JSON, which covers the fields of Estado in one check.
    Estado antes = verificarWindows(m, c.papel);
    auto r = instalarWindows(m, c.papel);
    EXPECT_EQ(m.executados, c.executados) << c.nome;
    EXPECT_EQ(r.erro.texto(), c.erro) << c.nome;
    EXPECT_EQ(r.estado.Instalado, c.instaladoDepois) << c.nome;
    if (!c.erro.empty()) {
      EXPECT_EQ(paraJSON(r.estado), paraJSON(antes)) << c.nome << ": estado inalterado";
    }
  }
}

TEST(RegrasWindows, ReiniciarEmDezSegundos) {
  MaquinaFalsa m;
  // An Erro converts to true when it holds an error, so false here means the command was accepted.
  EXPECT_FALSE(reiniciarWindows(m));
  ASSERT_EQ(m.executados.size(), 1u);
  EXPECT_EQ(m.executados[0], "C:\\Windows\\System32\\shutdown.exe /r /t 10 /c \"Tavrel: "
                             "reiniciando para concluir a instalação do driver\"");
}

TEST(Estado, ChavesJSON) {
  // Empty version, warning and installer must disappear from the JSON, while false booleans stay.
  // The comparison is on the dumped text, so the order of the keys counts too.
  Estado vazio{"UsbDk", true, false, "", "", false, true, ""};
  EXPECT_EQ(paraJSON(vazio).dump(),
            R"({"driver":"UsbDk","instalado":true,"ativo":false,"pronto":false,"reiniciar":true})");
  Estado cheio{"usbip-win2", true, true, "0.9.7.6", "cuidado", true, false, "C:\\x.exe"};
  EXPECT_EQ(paraJSON(cheio).dump(),
            R"({"driver":"usbip-win2","instalado":true,"ativo":true,"versao":"0.9.7.6",)"
            R"("aviso":"cuidado","pronto":true,"reiniciar":false,"instalador":"C:\\x.exe"})");
}

#ifdef _WIN32
// A leitura de verdade (registro, serviços, arquivos): o Wine não tem o usbip-win2 nem o UsbDk,
// e isso é "não instalado", sem reinício pendente.
TEST(Windows, VerificarNoWineSemOsDrivers) {
  for (const char *papel : {"tecnico", "cliente"}) {
    Estado e = Verificar(papel);
    EXPECT_FALSE(e.Driver.empty()) << papel;
    EXPECT_FALSE(e.Instalado) << papel;
    EXPECT_FALSE(e.Ativo) << papel;
    EXPECT_FALSE(e.Pronto) << papel;
    EXPECT_FALSE(e.Reiniciar) << papel;
  }
}
#else
// Procura um programa como um administrador procuraria (o PATH com as pastas sbin).
bool temPrograma(const std::string &nome) {
  std::string comando =
      "PATH=\"$PATH:/usr/local/sbin:/usr/sbin:/sbin\" command -v " + nome + " >/dev/null 2>&1";
  return std::system(comando.c_str()) == 0;
}

TEST(Linux, VerificarDizAVerdadeSobreEstaMaquina) {
  Estado t = Verificar("tecnico");
  // The expected values are computed from the machine itself, so the test holds with or without
  // the usbip tools or the vhci_hcd module.
  EXPECT_EQ(t.Instalado, temPrograma("usbip"));
  EXPECT_EQ(t.Ativo, std::filesystem::exists("/sys/module/vhci_hcd"));
  EXPECT_EQ(t.Pronto, t.Instalado && t.Ativo);
  EXPECT_FALSE(t.Reiniciar);
  Estado c = Verificar("cliente");
  // The space at the end of the pattern makes grep match the full library name and not a longer
  // one that starts the same way.
  EXPECT_EQ(c.Instalado, std::system("ldconfig -p | grep -q 'libusb-1.0.so.0 '") == 0);
  // Checked in one direction only: without this directory there is no node to open, but its
  // presence does not say whether the nodes can be opened.
  if (!std::filesystem::exists("/dev/bus/usb")) {
    EXPECT_FALSE(c.Ativo);
  }
  EXPECT_EQ(c.Pronto, c.Instalado && c.Ativo);
  EXPECT_FALSE(c.Reiniciar);
  EXPECT_TRUE(Reiniciar()); // nunca há o que reiniciar
  if (!temPrograma("pkexec")) {
    EXPECT_TRUE(t.Instalador.empty());
    if (!t.Pronto) {
      EXPECT_EQ(Instalar("tecnico").erro.texto(), ErroInstaladorAusente);
    }
  }
}

TEST(Linux, ExecutarComoAdmin) {
  using namespace std::chrono_literals;
  struct Caso {
    std::vector<std::string> comando;
    std::chrono::milliseconds limite;
    // Empty means that the call must fail with the error below. Ordinary exit codes such as 3 come
    // back as values, while 126, which pkexec returns when authorization is dismissed, becomes the
    // permission error.
    std::optional<std::uint32_t> codigo;
    std::string erro; // prefixo
  } casos[] = {
      {{"/bin/sh", "-c", "exit 0"}, 5s, 0u, ""},
      {{"/bin/sh", "-c", "exit 3"}, 5s, 3u, ""},
      {{"/bin/sh", "-c", "exit 126"}, 5s, std::nullopt, std::string(ErroPermissaoNegada)},
      {{"/nao/existe/pkexec"}, 5s, std::nullopt, "não foi possível iniciar o instalador: "},
      {{"/bin/sh", "-c", "sleep 0.5"}, 100ms, std::nullopt, std::string(ErroInstaladorSemFim)},
  };
  for (const auto &c : casos) {
    auto r = executarComoAdmin(c.comando, c.limite);
    if (c.codigo) {
      ASSERT_TRUE(r) << r.erro().texto();
      EXPECT_EQ(*r, *c.codigo);
    } else {
      ASSERT_FALSE(r) << c.comando.back();
      // rfind with position 0 matches only at the start of the text, which leaves room for the
      // system's own reason after "não foi possível iniciar o instalador: ".
      EXPECT_EQ(r.erro().texto().rfind(c.erro, 0), 0u) << r.erro().texto();
    }
  }
}

namespace fs = std::filesystem;

// Uma máquina Linux de mentira: /sys e /dev com um hub da raiz, um hub externo e um aparelho
// comum, e pkexec e udevadm falsos no começo do PATH. O udevadm falso faz o que o udev faria
// com a regra gravada: abre os nós dos aparelhos que ela cobre.
class LinuxFalso : public ::testing::Test {
protected:
  fs::path raiz, bin, registro;
  std::string pathAntigo;

  mode_t umaskAntigo = 0;

  void SetUp() override {
    // O usuário comum precisa atravessar a árvore e ler /sys de mentira.
    umaskAntigo = ::umask(022);
    // The process id in the name keeps test processes running at the same time out of each other's
    // trees.
    raiz = fs::temp_directory_path() / ("tavrel-drivers-" + std::to_string(::getpid()));
    fs::remove_all(raiz);
    bin = raiz / "bin";
    registro = raiz / "reg";
    fs::create_directories(bin);
    fs::create_directories(registro);
    fs::create_directories(raiz / "etc/udev/rules.d");
    aparelho("usb1", "09", 1); // hub da raiz
    aparelho("1-1", "00", 2);  // o que se compartilha (classe nas interfaces)
    aparelho("1-2", "09", 3);  // hub externo
    fs::create_directories(raiz / "sys/bus/usb/devices/1-1:1.0"); // interface: não é aparelho
    // Records its arguments and then replaces itself with the requested command, without raising
    // privileges. The command's exit code thus reaches the caller unchanged.
    programa("pkexec", "echo \"$@\" >> " + (registro / "pkexec").string() + "\nexec \"$@\"");
    // Records each call, and on "trigger" opens node 002 only if the rule file already contains
    // the uaccess tag. Triggering before the rule is written would leave the device closed, so the
    // order of the steps is tested too. The hub nodes stay as they were.
    programa("udevadm", "echo \"$@\" >> " + (registro / "udevadm").string() + "\n" +
                            "if [ \"$1\" = trigger ] && grep -qF 'TAG+=\"uaccess\"' " +
                            (raiz / ArquivoRegraUdev).string() + "; then chmod 0666 " +
                            no(2).string() + "; fi");
    // Quem roda como usuário comum escreve a regra e os registros.
    for (const fs::path &p : {registro, raiz / "etc/udev/rules.d"})
      fs::permissions(p, fs::perms::all);
    // Kept for TearDown, since PATH belongs to the whole process. The old value also stays after
    // the fake folder, so the scripts can still find sh, grep and chmod.
    pathAntigo = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + pathAntigo).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", pathAntigo.c_str(), 1);
    ::umask(umaskAntigo);
    fs::remove_all(raiz);
  }

  // Follows the layout of /dev/bus/usb, with bus and device padded to three digits: no(2) ends in
  // 001/002, matching the busnum 1 and devnum 2 that aparelho writes.
  fs::path no(int n) const {
    char nome[16];
    std::snprintf(nome, sizeof nome, "%03d", n);
    return raiz / "dev/bus/usb/001" / nome;
  }
  // Creates the sysfs attributes and the matching device node, which starts closed. A test must
  // open it, directly or through the fake udevadm, before the client can be ready.
  void aparelho(const std::string &nome, const std::string &classe, int n) {
    fs::path d = raiz / "sys/bus/usb/devices" / nome;
    fs::create_directories(d);
    std::ofstream(d / "bDeviceClass") << classe << "\n";
    std::ofstream(d / "busnum") << "1\n";
    std::ofstream(d / "devnum") << n << "\n";
    fs::create_directories(no(n).parent_path());
    std::ofstream(no(n)).flush();
    abrir(n, false);
    // Como root, o nó é do usuário comum que roda a verificação (o udevadm falso o abre).
    if (::geteuid() == 0 && ::chown(no(n).c_str(), 65534, 65534) != 0)
      ADD_FAILURE() << "chown " << no(n);
  }
  void abrir(int n, bool sim) {
    fs::permissions(no(n), sim ? fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::group_write |
                                     fs::perms::others_read | fs::perms::others_write
                               : fs::perms::none);
  }
  void programa(const std::string &nome, const std::string &corpo) {
    std::ofstream(bin / nome) << "#!/bin/sh\n" << corpo << "\n";
    fs::permissions(bin / nome, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  }
  std::string ler(const fs::path &p) const {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }

  // O resultado de f como um usuário comum: o root abre qualquer nó e nada veria. Como root, f
  // roda num processo filho com o usuário nobody; volta "pronto ativo|erro".
  std::string comoUsuario(const std::function<ResultadoInstalar()> &f) {
    auto texto = [](const ResultadoInstalar &r) {
      return std::string(r.estado.Pronto ? "pronto" : "-") + " " +
             (r.estado.Ativo ? "ativo" : "-") + "|" + r.erro.texto();
    };
    if (::geteuid() != 0)
      return texto(f());
    int fd[2];
    if (::pipe(fd) != 0)
      return "pipe";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fd[0]);
      // The order matters: groups and gid have to change while the process is still root, because
      // after setuid it would no longer be allowed to. Any failure ends the child with code 3, so
      // f does not run with root's access.
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
        ::_exit(3);
      std::string r = texto(f());
      // The child leaves through _exit, so it does not run the exit handlers or flush the stdio
      // buffers copied from the test process. Code 4 marks an incomplete write.
      ssize_t escrito = ::write(fd[1], r.data(), r.size());
      ::_exit(escrito == ssize_t(r.size()) ? 0 : 4);
    }
    ::close(fd[1]);
    // The parent has closed its copy of the write end, otherwise read would not see the end of the
    // data after the child exits. Reading to the end before waitpid also keeps the child from
    // blocking on a full pipe.
    std::string r;
    char buf[512];
    for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;)
      r.append(buf, size_t(n));
    ::close(fd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return r;
  }
  std::string verificar() {
    return comoUsuario([&] { return ResultadoInstalar{verificarLinux("cliente", raiz), {}}; });
  }
  std::string instalar() {
    return comoUsuario([&] { return instalarLinux("cliente", raiz); });
  }
};

// O cliente fica pronto pelos aparelhos que se compartilham: hubs (os da raiz são só do root)
// não contam.
TEST_F(LinuxFalso, ClienteProntoPelosAparelhosNaoPelosHubs) {
  ASSERT_TRUE(verificarLinux("cliente", raiz).Instalado) << "a libusb é dependência do projeto";
  EXPECT_EQ(verificar(), "- -|");
  abrir(2, true);
  EXPECT_EQ(verificar(), "pronto ativo|"); // os hubs seguem fechados
  abrir(2, false);
  abrir(1, true);
  abrir(3, true);
  EXPECT_EQ(verificar(), "- -|"); // hubs abertos não bastam

  // Sem aparelho para julgar, vale a regra do udev instalada.
  fs::remove_all(raiz / "sys/bus/usb/devices/1-1");
  EXPECT_EQ(verificar(), "- -|");
  // Only the rule file changes between the two checks, so the move from closed to ready comes from
  // it alone.
  std::ofstream(raiz / ArquivoRegraUdev) << RegraUdev << "\n";
  EXPECT_EQ(verificar(), "pronto ativo|");
}

// "Instalar" grava a regra do udev pelo pkexec, recarrega e reaplica as regras, e só dá certo
// quando o aparelho passou a abrir; um cliente pronto não roda nada.
TEST_F(LinuxFalso, InstalarGravaARegraDoUdevPeloPkexec) {
  ASSERT_TRUE(verificarLinux("cliente", raiz).Instalado) << "a libusb é dependência do projeto";
  // The client's installer is the udevadm found through PATH, hence the fake one.
  EXPECT_EQ(verificarLinux("cliente", raiz).Instalador, (bin / "udevadm").string());
  EXPECT_EQ(instalar(), "pronto ativo|");
  EXPECT_EQ(ler(raiz / ArquivoRegraUdev), std::string(RegraUdev) + "\n");
  std::string pkexec = ler(registro / "pkexec");
  EXPECT_EQ(pkexec.rfind("/bin/sh -c ", 0), 0u) << pkexec;
  // The sequence is part of the contract: reload makes udev read the new rule, trigger applies it
  // to devices already connected, and settle waits for the events to be handled before the state
  // is checked again.
  EXPECT_EQ(
      ler(registro / "udevadm"),
      "control --reload\ntrigger --subsystem-match=usb --action=change\nsettle --timeout=10\n");

  // Clearing the log first makes its absence after the second call prove that pkexec was not
  // started.
  fs::remove(registro / "pkexec");
  EXPECT_EQ(instalar(), "pronto ativo|");
  EXPECT_FALSE(fs::exists(registro / "pkexec"));

  // A regra gravada, mas o aparelho segue fechado (usuário fora da sessão ativa): falha.
  programa("udevadm", "exit 0");
  abrir(2, false);
  // Without the rule and with the node closed, instalar has to go through every step again. The
  // replaced udevadm succeeds but opens nothing, so the final check fails and the error carries
  // code 0.
  fs::remove(raiz / ArquivoRegraUdev);
  EXPECT_EQ(instalar(), "- -|" + erroNaoInstalado(0));
  // O usuário recusa a senha no pkexec.
  programa("pkexec", "exit 126");
  // The rule from the previous step is still on disk, yet the state stays not ready: while a
  // device exists, its closed node decides and not the rule.
  EXPECT_EQ(instalar(), "- -|" + std::string(ErroPermissaoNegada));
  // Sem pkexec não há instalador.
  fs::remove(bin / "pkexec");
  // The original PATH still follows the fake folder, so a real pkexec could be found and started
  // here. The last check runs only where there is none.
  if (temPrograma("pkexec")) {
    GTEST_SKIP() << "há um pkexec de verdade nesta máquina";
  }
  EXPECT_EQ(instalar(), "- -|" + std::string(ErroInstaladorAusente));
}

#endif

} // namespace
} // namespace tavrel::drivers

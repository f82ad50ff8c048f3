// Classificação, bloqueio padrão e os backends sysfs e simulado.
#include <cstdlib>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#ifdef _WIN32
#include "usbenum/usbenum.hpp"
#else
#include "usbenum/sysfs_linux.hpp"
#endif

using namespace tavrel::usbenum;
namespace fs = std::filesystem;

// Upper and lower case do not matter, as KEYBOARD and eNTRADA show. The description does not
// decide the block: HIDClass reads the same as Mouse but is not blocked, while eNTRADA is blocked
// under the generic description.
TEST(Usbenum, DescreverClasseEBloqueioPadrao) {
  struct Caso {
    std::string classe, descricao;
    bool bloqueado;
  } casos[] = {
      {"Net", "Adaptador de rede", false},
      {"Mouse", "Dispositivo de interface humana", true},
      {"HIDClass", "Dispositivo de interface humana", false},
      {"KEYBOARD", "Dispositivo de interface humana", true},
      {"Ports", "Porta serial (COM)", false},
      {"Image", "Camera", false},
      {"camera", "Camera", false},
      {"MEDIA", "Dispositivo de audio", false},
      {"Printer", "Impressora", false},
      {"USBSTOR", "Armazenamento USB", false},
      {"DiskDrive", "Armazenamento USB", false},
      {"Bluetooth", "Controlador Bluetooth", false},
      {"eNTRADA", "Dispositivo USB", true},
      {"", "Dispositivo USB", false},
  };
  for (const auto &c : casos) {
    EXPECT_EQ(descreverClasse(c.classe), c.descricao) << c.classe;
    EXPECT_EQ(BloqueadoPorPadrao(c.classe), c.bloqueado) << c.classe;
  }
}

#ifndef _WIN32
namespace {
// Uma árvore /sys/bus/usb/devices pequena: aparelhos, interfaces, hub, raiz e um virtual.
class Sysfs : public ::testing::Test {
protected:
  // raiz plays the part of /sys, and devices is the folder of links that the listing receives.
  fs::path raiz, devices;
  void SetUp() override {
    // The random suffix keeps test processes running at the same time out of each other's tree.
    std::random_device rd;
    raiz = fs::temp_directory_path() / ("tavrel-sysfs-" + std::to_string(rd()));
    devices = raiz / "bus/usb/devices";
    fs::create_directories(devices);
  }
  void TearDown() override { fs::remove_all(raiz); }

  // The newline imitates sysfs attributes, so the reader has to trim it before comparing. The
  // temporary stream closes at the end of the statement, which leaves the file complete for the
  // next step.
  static void escrever(const fs::path &p, const std::string &v) { std::ofstream(p) << v << "\n"; }

  // Cria o aparelho em destino (dentro de raiz/devices) e o liga em bus/usb/devices/nome.
  fs::path aparelho(const std::string &nome, const std::string &vid, const std::string &pid,
                    const std::string &produto, const std::string &classe,
                    const std::vector<std::tuple<std::string, std::string, std::string>> &ifs,
                    const std::string &pai = "pci0000:00/usb1") {
    // As in sysfs, the real folder sits under its parent and the bus folder only links to it. The
    // parent path is what places device 3-1 under vhci_hcd.
    fs::path d = raiz / "devices" / pai / nome;
    fs::create_directories(d);
    escrever(d / "idVendor", vid);
    escrever(d / "idProduct", pid);
    // An empty produto leaves the file out, as for a device that reports no name; 1-4 relies on
    // this to get the generic one.
    if (!produto.empty())
      escrever(d / "product", produto);
    escrever(d / "bDeviceClass", classe);
    int n = 0;
    for (const auto &[cls, proto, driver] : ifs) {
      // Interfaces are numbered from 0 in the order given, so 1-1 gets 1-1:1.0 and 1-1:1.1.
      fs::path i = d / (nome + ":1." + std::to_string(n++));
      fs::create_directories(i);
      escrever(i / "bInterfaceClass", cls);
      escrever(i / "bInterfaceProtocol", proto);
      // The driver is known by the name of the link's target. An empty name leaves the link out,
      // like an interface with no driver bound.
      if (!driver.empty()) {
        fs::create_directories(raiz / "drivers" / driver);
        fs::create_directory_symlink(raiz / "drivers" / driver, i / "driver");
      }
    }
    fs::create_directory_symlink(d, devices / nome);
    return d;
  }
};
} // namespace

TEST_F(Sysfs, ListaClassificaEPulaHubsInterfacesEVirtuais) {
  aparelho("usb1", "1d6b", "0002", "xHCI Host Controller", "09", {}, "pci0000:00");
  aparelho("1-1", "046d", "c52b", "Unifying Receiver", "00",
           {{"03", "01", "usbhid"}, {"03", "02", "usbhid"}});
  // The first interface has a vendor class and no driver, so the Ports class and the cdc_acm
  // driver expected below have to come from the second one.
  aparelho("1-2", "10c4", "ea60", "CP2102 USB to UART", "00",
           {{"ff", "00", ""}, {"0a", "00", "cdc_acm"}});
  aparelho("1-3", "05e3", "0608", "USB2.0 Hub", "09", {{"09", "00", "hub"}});
  aparelho("1-4", "abcd", "0001", "", "00", {{"08", "50", "usb-storage"}});
  aparelho("3-1", "1a86", "7523", "Virtual", "00", {{"ff", "00", ""}}, "platform/vhci_hcd.0/usb3");
  auto l = listarSysfs(devices);
  ASSERT_TRUE(l) << l.erro().texto();
  // Six devices were created and three remain: the root usb1 and the hub 1-3, both of class 09,
  // are left out, and so is the virtual 3-1.
  ASSERT_EQ(l->size(), 3u);
  // Ordenados por nome.
  EXPECT_EQ((*l)[0].Nome, "CP2102 USB to UART");
  EXPECT_EQ((*l)[0].Classe, "Ports");
  EXPECT_EQ((*l)[0].Descricao, "Porta serial (COM)");
  EXPECT_EQ((*l)[0].Driver, "cdc_acm");
  EXPECT_EQ((*l)[0].VID, "10C4");
  // The IDs are written in lower case in the tree and come out in upper case; the last part is the
  // bus name.
  EXPECT_EQ((*l)[0].ID, "USB\\VID_10C4&PID_EA60\\1-2");
  EXPECT_EQ((*l)[1].Nome, "Dispositivo USB");
  EXPECT_EQ((*l)[1].Classe, "USBSTOR");
  EXPECT_EQ((*l)[2].Nome, "Unifying Receiver");
  // Two HID interfaces, protocols 01 (keyboard) and 02 (mouse), give a single entry of class
  // Entrada, which is blocked by default.
  EXPECT_EQ((*l)[2].Classe, "Entrada");
  EXPECT_EQ((*l)[2].Descricao, "Dispositivo de interface humana (mouse/teclado)");

  // The device hidden from the listing is the one this search has to find.
  auto v = verificarVirtualSysfs(devices, "1a86", "7523");
  EXPECT_TRUE(v.encontrado);
  ASSERT_EQ(v.nos.size(), 1u);
  EXPECT_EQ(v.problema, 0u);
  // Device 1-2 carries these IDs but is not under vhci_hcd, so it does not count as virtual.
  EXPECT_FALSE(verificarVirtualSysfs(devices, "10C4", "EA60").encontrado);
  // Sem barramento USB: lista vazia, não erro; uma pasta ilegível é erro.
  auto vazia = listarSysfs(raiz / "nao-existe");
  ASSERT_TRUE(vazia);
  EXPECT_TRUE(vazia->empty());
  // A regular file stands in for the folder that cannot be read. Unlike removed permissions, this
  // fails for root too.
  EXPECT_FALSE(listarSysfs(devices / "1-2" / "idVendor"));
}

#endif

#ifdef _WIN32
// SetupAPI de verdade: o Wine não tem aparelhos USB, e isso é uma lista vazia, não um erro; um
// nó virtual que não existe não é encontrado.
TEST(Usbenum, SetupAPISemAparelhosDaListaVazia) {
  auto l = Listar();
  ASSERT_TRUE(l) << l.erro().texto();
  EXPECT_TRUE(l->empty());
  auto v = VerificarVirtual("1209", "7A01");
  EXPECT_FALSE(v.encontrado);
  EXPECT_TRUE(v.nos.empty());
}

// On Windows an empty value removes the variable.
void ambiente(const char *valor) { _putenv_s("TAVREL_USB_SIMULADO", valor); }
#else
// setenv with an empty value would leave the variable defined, so it is removed explicitly to
// behave as on Windows.
void ambiente(const char *valor) {
  if (*valor)
    ::setenv("TAVREL_USB_SIMULADO", valor, 1);
  else
    ::unsetenv("TAVREL_USB_SIMULADO");
}
#endif

TEST(Usbenum, SimuladoPelaVariavelDeAmbiente) {
  ambiente("1");
  auto l = Listar();
  // Cleared before the assertions, because a failed ASSERT leaves the test at once and the
  // variable would stay set for whatever runs next.
  ambiente("");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, listarSimulados());
  ASSERT_FALSE(l->empty());
  ASSERT_EQ(l->size(), 3u);
  // The positions used here depend on the order by name, which the last check confirms.
  EXPECT_EQ((*l)[0].ID, "USB\\VID_1209&PID_7A02\\TAVSIM0002");
  EXPECT_EQ((*l)[0].VID, "1209");
  EXPECT_EQ((*l)[0].PID, "7A02");
  EXPECT_EQ((*l)[1].Classe, "Ports");
  EXPECT_EQ((*l)[2].Classe, "Entrada");
  EXPECT_TRUE(BloqueadoPorPadrao((*l)[2].Classe));
  EXPECT_TRUE(std::is_sorted(l->begin(), l->end(),
                             [](const auto &a, const auto &b) { return a.Nome < b.Nome; }));
}

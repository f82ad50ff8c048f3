/*
 * Turns a sysfs tree of USB devices into Dispositivo records. Entries go through lerAparelho,
 * which drops interface folders and root hubs, reads the text attributes, and derives class and
 * driver from the interface subfolders. The two public functions share that reader and split its
 * result: listarSysfs keeps real devices that are not hubs, verificarVirtualSysfs keeps virtual
 * ones matching a vid/pid. The root folder is a parameter and nothing is cached, so every call
 * reads the tree again.
 */
#include "usbenum/sysfs_linux.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>

namespace tavrel::usbenum {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened leaves the string empty, so callers see a missing attribute and a
// blank one alike.
std::string ler(const fs::path &p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.erase(0, 1);
  return s;
}

std::string maiusculas(std::string s) {
  for (auto &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// std::stoi throws on empty or non-hexadecimal text; that becomes -1, which matches no class or
// protocol tested in this file.
int hex(const std::string &s) {
  try {
    return std::stoi(s, nullptr, 16);
  } catch (...) {
    return -1;
  }
}

struct Interface {
  int classe = -1;
  int protocolo = -1;
  std::string driver;
};

std::vector<Interface> interfaces(const fs::path &dir) {
  std::vector<Interface> r;
  std::error_code ec;
  // For a device folder "1-2" the prefix is "1-2:", which accepts the interface "1-2:1.0" but not
  // the child device "1-2.1".
  std::string prefixo = dir.filename().string() + ":";
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind(prefixo, 0) != 0)
      continue;
    Interface i;
    i.classe = hex(ler(e.path() / "bInterfaceClass"));
    i.protocolo = hex(ler(e.path() / "bInterfaceProtocol"));
    if (fs::is_symlink(e.path() / "driver", ec))
      i.driver = fs::read_symlink(e.path() / "driver", ec).filename().string();
    r.push_back(std::move(i));
  }
  // Interfaces with a bound driver go first, because lerAparelho takes the driver from the front
  // element.
  std::sort(r.begin(), r.end(), [](const Interface &a, const Interface &b) {
    return a.driver.empty() < b.driver.empty();
  });
  return r;
}

// Classe de instalação no vocabulário do Windows a partir das classes USB.
std::string classeDe(int classeAparelho, const std::vector<Interface> &ifs) {
  std::vector<Interface> todas = ifs;
  // Class 0 means the interfaces define the class and -1 means unreadable, so neither is inserted.
  // A positive device class goes in front and is tried before the interfaces.
  if (classeAparelho > 0)
    todas.insert(todas.begin(), Interface{classeAparelho, -1, {}});
  for (const auto &i : todas) {
    switch (i.classe) {
    case 0x03:
      if (i.protocolo == 1)
        return "Keyboard";
      if (i.protocolo == 2)
        return "Mouse";
      // A HID interface of another protocol does not decide yet: with protocols 0 and 1 the result
      // is "Keyboard". HIDClass is returned only when the whole loop finds nothing more specific.
      continue;
    case 0x02:
    case 0x0a:
      return "Ports";
    case 0x08:
      return "USBSTOR";
    case 0x07:
      return "Printer";
    case 0x01:
      return "Media";
    case 0x0e:
      return "Camera";
    case 0x06:
      return "Image";
    case 0xe0:
      return "Bluetooth";
    default:
      continue;
    }
  }
  for (const auto &i : todas)
    if (i.classe == 0x03)
      return "HIDClass";
  return "USB";
}

bool virtualDe(const fs::path &dir) {
  std::error_code ec;
  // Entries are symlinks, so the controller name shows up only in the resolved path. If resolution
  // fails the path is empty and the device counts as not virtual.
  return fs::canonical(dir, ec).string().find("vhci_hcd") != std::string::npos;
}

struct Lido {
  Dispositivo d;
  bool hub = false;
  bool virtual_ = false;
};

std::optional<Lido> lerAparelho(const fs::path &dir) {
  std::string nome = dir.filename().string();
  if (nome.find(':') != std::string::npos || nome.rfind("usb", 0) == 0)
    return std::nullopt;
  std::string vid = maiusculas(ler(dir / "idVendor"));
  std::string pid = maiusculas(ler(dir / "idProduct"));
  if (vid.size() != 4 || pid.size() != 4)
    return std::nullopt;
  Lido l;
  int classe = hex(ler(dir / "bDeviceClass"));
  l.hub = classe == 0x09;
  l.virtual_ = virtualDe(dir);
  auto ifs = interfaces(dir);
  std::string serie = ler(dir / "serial");
  auto &d = l.d;
  // Without a serial number the folder name closes the id, as in USB\VID_1234&PID_5678\1-2.
  d.ID = "USB\\VID_" + vid + "&PID_" + pid + "\\" + (serie.empty() ? nome : serie);
  d.VID = vid;
  d.PID = pid;
  d.Nome = ler(dir / "product");
  if (d.Nome.empty())
    d.Nome = ler(dir / "manufacturer");
  if (d.Nome.empty())
    d.Nome = "Dispositivo USB";
  d.Classe = classeDe(classe, ifs);
  d.Descricao = descreverClasse(d.Classe);
  if (d.Classe == "Mouse" || d.Classe == "Keyboard") {
    d.Classe = std::string(ClasseEntrada);
    d.Descricao = std::string(DescricaoEntrada);
  }
  if (!ifs.empty())
    d.Driver = ifs.front().driver;
  return l;
}

} // namespace

Resultado<std::vector<Dispositivo>> listarSysfs(const fs::path &raiz) {
  std::error_code ec;
  std::vector<Dispositivo> r;
  // Sem a pasta, o kernel não tem barramento USB: nenhum aparelho.
  if (fs::status(raiz, ec).type() == fs::file_type::not_found)
    return r;
  fs::directory_iterator it(raiz, ec);
  if (ec)
    return Erro::deSistema(ec);
  for (const auto &e : it) {
    auto l = lerAparelho(e.path());
    if (!l || l->hub || l->virtual_)
      continue;
    r.push_back(std::move(l->d));
  }
  ordenarPorNome(r);
  return r;
}

ResultadoVirtual verificarVirtualSysfs(const fs::path &raiz, const std::string &vid,
                                       const std::string &pid) {
  ResultadoVirtual r;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(raiz, ec)) {
    auto l = lerAparelho(e.path());
    // lerAparelho stores uppercase ids, so the arguments are raised to match.
    if (!l || !l->virtual_ || l->d.VID != maiusculas(vid) || l->d.PID != maiusculas(pid))
      continue;
    r.encontrado = true;
    r.nos.push_back(NoVirtual{l->d.ID, l->d.Nome, l->d.Classe, l->d.Driver, 0});
  }
  return r;
}

} // namespace tavrel::usbenum

// Enumeração no Windows: SetupAPI e o gerenciador de configuração (cfgmgr32).
#include <windows.h>

#include <cfgmgr32.h>
#include <devpropdef.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "comum/utf16.hpp"
#include "usbenum/usbenum.hpp"

namespace tavrel::usbenum {

namespace {

// DEVPKEY_Device_BusReportedDeviceDesc.
const DEVPROPKEY ChaveNomeDoBarramento = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

std::wstring maiusculas(std::wstring s) {
  for (auto &c : s)
    c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

std::wstring minusculas(std::wstring s) {
  for (auto &c : s)
    c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

// Text made only of blanks becomes empty, which lets Listar move on to its next source for the
// name.
std::wstring aparado(const std::wstring &s) {
  auto b = s.find_first_not_of(L" \t\r\n");
  if (b == std::wstring::npos)
    return {};
  auto e = s.find_last_not_of(L" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool comeca(const std::wstring &s, const wchar_t *prefixo) { return s.rfind(prefixo, 0) == 0; }

// Conjunto de aparelhos aberto, destruído ao sair do escopo.
class Conjunto {
public:
  // Takes ownership of the handle, which may be invalid; callers test valido() before using it.
  // Copying is deleted because two owners would destroy the same list twice.
  explicit Conjunto(HDEVINFO h) : h_(h) {}
  ~Conjunto() {
    if (h_ != INVALID_HANDLE_VALUE)
      SetupDiDestroyDeviceInfoList(h_);
  }
  Conjunto(const Conjunto &) = delete;
  Conjunto &operator=(const Conjunto &) = delete;
  bool valido() const { return h_ != INVALID_HANDLE_VALUE; }
  HDEVINFO get() const { return h_; }

  // Chama f(dados) para cada aparelho; para em ERROR_NO_MORE_ITEMS, pula os outros erros.
  template <class F> void cada(F f) const {
    // Needs a valid handle, since the loop ends only when SetupAPI reports that there are no more
    // items.
    for (DWORD i = 0;; ++i) {
      SP_DEVINFO_DATA d{};
      // SetupAPI requires the structure size to be filled in before the call.
      d.cbSize = sizeof d;
      if (!SetupDiEnumDeviceInfo(h_, i, &d)) {
        if (GetLastError() == ERROR_NO_MORE_ITEMS)
          return;
        continue;
      }
      f(d);
    }
  }

private:
  HDEVINFO h_;
};

HDEVINFO abrirUSB() {
  // Restricts the set to nodes of the USB enumerator that are present now, whatever their setup
  // class.
  return SetupDiGetClassDevsExW(nullptr, L"USB", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES, nullptr,
                                nullptr, nullptr);
}

std::wstring idDoNo(DEVINST no) {
  wchar_t buf[512];
  if (CM_Get_Device_IDW(no, buf, 512, 0) != CR_SUCCESS)
    return {};
  return buf;
}

// The ok flag separates a failed call from an id that was read, so callers can skip the node.
std::wstring idDeInstancia(HDEVINFO h, SP_DEVINFO_DATA &d, bool &ok) {
  wchar_t buf[512];
  DWORD n = 0;
  ok = SetupDiGetDeviceInstanceIdW(h, &d, buf, 512, &n) != FALSE;
  return ok ? std::wstring(buf) : std::wstring();
}

std::wstring propriedadeTexto(HDEVINFO h, SP_DEVINFO_DATA &d, DWORD prop) {
  DWORD tipo = 0, n = 0;
  BYTE buf[2048];
  // Two bytes are held back for a wide terminator, because registry strings may come without one.
  // With the largest n, 2046, the zeros land on the last two bytes of the buffer.
  if (!SetupDiGetDeviceRegistryPropertyW(h, &d, prop, &tipo, buf, sizeof buf - 2, &n))
    return {};
  // Other registry types are treated as an absent property, since the buffer is read as a single
  // string.
  if (tipo != REG_SZ)
    return {};
  buf[n] = 0;
  buf[n + 1] = 0;
  return reinterpret_cast<const wchar_t *>(buf);
}

// Reads the name the device itself reported to the bus, with the same terminator handling as
// propriedadeTexto.
std::wstring nomeDoBarramento(HDEVINFO h, SP_DEVINFO_DATA &d) {
  DEVPROPTYPE tipo = 0;
  DWORD n = 0;
  BYTE buf[2048];
  if (!SetupDiGetDevicePropertyW(h, &d, &ChaveNomeDoBarramento, &tipo, buf, sizeof buf - 2, &n, 0))
    return {};
  if (tipo != DEVPROP_TYPE_STRING)
    return {};
  buf[n] = 0;
  buf[n + 1] = 0;
  return reinterpret_cast<const wchar_t *>(buf);
}

// Aparelhos do usbip-win2 ficam sob um controlador virtual enumerado pela raiz.
bool eVirtual(DEVINST no) {
  DEVINST atual = no;
  // The climb starts at the parent and covers at most 12 ancestors. Reaching the top of the tree
  // or failing to read a parent counts as not virtual.
  for (int i = 0; i < 12; ++i) {
    DEVINST pai = 0;
    if (CM_Get_Parent(&pai, atual, 0) != CR_SUCCESS)
      return false;
    if (comeca(maiusculas(idDoNo(pai)), L"ROOT\\USB\\"))
      return true;
    atual = pai;
  }
  return false;
}

// Ids (maiúsculos) dos aparelhos USB inteiros sob os quais há um mouse ou um teclado.
std::set<std::wstring> usbComMouseOuTeclado() {
  std::set<std::wstring> r;
  for (const wchar_t *classe : {L"Mouse", L"Keyboard"}) {
    GUID guids[8];
    DWORD n = 0;
    // Translates the class name into its GUID, which the device query needs; only the first match
    // is used.
    if (!SetupDiClassGuidsFromNameExW(classe, guids, 8, &n, nullptr, nullptr) || n == 0)
      continue;
    Conjunto c(SetupDiGetClassDevsExW(&guids[0], nullptr, nullptr, DIGCF_PRESENT, nullptr, nullptr,
                                      nullptr));
    if (!c.valido())
      continue;
    c.cada([&](SP_DEVINFO_DATA &d) {
      DEVINST atual = d.DevInst;
      for (int i = 0; i < 8; ++i) {
        DEVINST pai = 0;
        if (CM_Get_Parent(&pai, atual, 0) != CR_SUCCESS)
          return;
        std::wstring id = maiusculas(idDoNo(pai));
        // Nodes with &MI_ are single interfaces of a composite device, so the climb goes on to the
        // whole device. From a keyboard under USB\VID_1234&PID_5678&MI_00\x it passes that node
        // and stores the parent USB\VID_1234&PID_5678\y.
        if (comeca(id, L"USB\\VID_") && id.find(L"&MI_") == std::wstring::npos) {
          r.insert(id);
          return;
        }
        atual = pai;
      }
    });
  }
  return r;
}

} // namespace

Resultado<std::vector<Dispositivo>> Listar() {
  // O mesmo binário roda a demonstração e os testes com os aparelhos simulados.
  if (const char *v = std::getenv("TAVREL_USB_SIMULADO"); v && std::string_view(v) == "1")
    return listarSimulados();
  // Gathered before the main pass, because a composite device's own class does not reveal that one
  // of its interfaces is a mouse or keyboard.
  auto entrada = usbComMouseOuTeclado();
  Conjunto c(abrirUSB());
  if (!c.valido())
    return Erro::deSistema(
        std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  static const std::wregex vidpid(L"VID_([0-9A-F]{4})&PID_([0-9A-F]{4})", std::regex::icase);
  std::vector<Dispositivo> r;
  c.cada([&](SP_DEVINFO_DATA &d) {
    bool ok = false;
    std::wstring id = idDeInstancia(c.get(), d, ok);
    if (!ok)
      return;
    // The uppercase copy serves the comparisons and the lookup in entrada, whose ids are also
    // uppercase; id keeps its case for the result.
    std::wstring u = maiusculas(id);
    // Leaves out root hubs and the interface nodes of composite devices, so that a device appears
    // once, as a whole.
    if (comeca(u, L"USB\\ROOT_HUB") || u.find(L"&MI_") != std::wstring::npos)
      return;
    if (comeca(u, L"USB\\VID_2B23&PID_CAFE"))
      return;
    // Devices under a virtual controller are reported by VerificarVirtual instead.
    if (eVirtual(d.DevInst))
      return;
    std::wstring servico = propriedadeTexto(c.get(), d, SPDRP_SERVICE);
    std::wstring s = minusculas(servico);
    if (s == L"usbhub" || s == L"usbhub3" || s == L"usbhub20")
      return;
    std::wstring descricao = propriedadeTexto(c.get(), d, SPDRP_DEVICEDESC);
    // The name comes from the first non-blank source: bus-reported name, friendly name, then
    // driver description.
    std::wstring nome = aparado(nomeDoBarramento(c.get(), d));
    if (nome.empty())
      nome = aparado(propriedadeTexto(c.get(), d, SPDRP_FRIENDLYNAME));
    if (nome.empty())
      nome = aparado(descricao);
    std::wstring classe = propriedadeTexto(c.get(), d, SPDRP_CLASS);

    Dispositivo x;
    x.ID = utf8(id);
    x.Nome = utf8(nome);
    x.Classe = utf8(classe);
    x.Descricao = descreverClasse(x.Classe);
    x.Driver = utf8(servico);
    // Input devices get the fixed class and text in place of those set above. For the others the
    // driver description is appended unless it equals the name ignoring case, giving for example
    // "Dispositivo USB (Leitor X)".
    if (entrada.count(u)) {
      x.Classe = std::string(ClasseEntrada);
      x.Descricao = std::string(DescricaoEntrada);
    } else if (!descricao.empty() && minusculas(descricao) != minusculas(nome)) {
      x.Descricao += " (" + utf8(descricao) + ")";
    }
    std::wsmatch m;
    // An id without this pattern leaves VID and PID empty, but the device is still listed.
    if (std::regex_search(id, m, vidpid)) {
      x.VID = utf8(maiusculas(m[1].str()));
      x.PID = utf8(maiusculas(m[2].str()));
    }
    r.push_back(std::move(x));
  });
  ordenarPorNome(r);
  return r;
}

ResultadoVirtual VerificarVirtual(const std::string &vid, const std::string &pid) {
  ResultadoVirtual r;
  // The prefix stops right after the PID, so interface nodes such as USB\VID_1234&PID_5678&MI_00
  // match too and each adds its own entry to nos.
  std::wstring p = L"USB\\VID_" + std::wstring(vid.begin(), vid.end()) + L"&PID_" +
                   std::wstring(pid.begin(), pid.end());
  p = maiusculas(p);
  Conjunto c(abrirUSB());
  if (!c.valido())
    return r;
  c.cada([&](SP_DEVINFO_DATA &d) {
    bool ok = false;
    std::wstring id = idDeInstancia(c.get(), d, ok);
    if (!ok || !comeca(maiusculas(id), p.c_str()) || !eVirtual(d.DevInst))
      return;
    ULONG status = 0, problema = 0;
    // The problem code only has meaning when DN_HAS_PROBLEM is set; in other cases, including a
    // failed query, the node is recorded with 0.
    if (CM_Get_DevNode_Status(&status, &problema, d.DevInst, 0) != CR_SUCCESS ||
        !(status & DN_HAS_PROBLEM))
      problema = 0;
    r.nos.push_back(NoVirtual{utf8(id), utf8(propriedadeTexto(c.get(), d, SPDRP_DEVICEDESC)),
                              utf8(propriedadeTexto(c.get(), d, SPDRP_CLASS)),
                              utf8(propriedadeTexto(c.get(), d, SPDRP_SERVICE)),
                              static_cast<std::uint32_t>(problema)});
    r.encontrado = true;
    // Keeps the first nonzero code: nodes reporting 0, 10 and 28 leave 10.
    if (r.problema == 0)
      r.problema = static_cast<std::uint32_t>(problema);
  });
  return r;
}

} // namespace tavrel::usbenum

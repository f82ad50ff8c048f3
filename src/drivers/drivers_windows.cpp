// Drivers no Windows: gerenciador de serviços, registro, ShellExecuteExW com "runas".
#include "comum/utf16.hpp"
#include "drivers/drivers.hpp"

#include <string>

#include <windows.h>
// shellapi.h precisa vir depois de windows.h.
#include <shellapi.h>

namespace tavrel::drivers {

namespace {

// O texto do Windows para um código de erro, sem a quebra de linha final.
std::string mensagem(DWORD codigo) {
  // With ALLOCATE_BUFFER, FormatMessageW allocates the text itself and stores its address in buf,
  // hence the cast of &buf and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1
  // as they are, since no arguments are passed.
  wchar_t *buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, codigo, 0, reinterpret_cast<wchar_t *>(&buf), 0, nullptr);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' '))
    --n;
  std::string r =
      n > 0 ? utf8(std::wstring_view(buf, std::size_t(n))) : "erro " + std::to_string(codigo);
  if (buf)
    LocalFree(buf);
  return r;
}

// O registro do ShellExecuteExW tem 112 bytes no x86-64.
static_assert(sizeof(SHELLEXECUTEINFOW) == 112);

using FuncaoShellExecuteEx = BOOL(WINAPI *)(SHELLEXECUTEINFOW *);

// ShellExecuteExW da shell32.dll da pasta do sistema, nunca de outra pasta.
FuncaoShellExecuteEx shellExecuteEx() {
  // The lookup runs once and the library is never released, so the pointer stays valid until the
  // process ends. It is null when the lookup failed, and callers must test it.
  static const FuncaoShellExecuteEx f = [] {
    HMODULE shell32 = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shell32 ? reinterpret_cast<FuncaoShellExecuteEx>(
                         reinterpret_cast<void *>(GetProcAddress(shell32, "ShellExecuteExW")))
                   : nullptr;
  }();
  return f;
}

// Holds no state: each question goes to Windows again, so a check made after an installation sees
// its effects.
class MaquinaWindows : public Maquina {
public:
  std::string variavel(const std::string &nome) const override {
    std::wstring n = largo(nome);
    // Without a buffer the call returns the size with the final NUL; once the text is copied it
    // returns the length without it. For C:\Windows that is 11, then 10, and the view below keeps
    // just the 10.
    DWORD tam = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    if (tam == 0)
      return {};
    std::wstring v(tam, L'\0');
    tam = GetEnvironmentVariableW(n.c_str(), v.data(), tam);
    return utf8(std::wstring_view(v.data(), std::size_t(tam)));
  }

  std::optional<std::string> pastaDoPrograma() const override {
    std::wstring nome(MAX_PATH, L'\0');
    for (;;) {
      // A result equal to the buffer size means the path was cut, so the buffer doubles (260, 520,
      // ...) until the name fits.
      DWORD n = GetModuleFileNameW(nullptr, nome.data(), DWORD(nome.size()));
      if (n == 0)
        return std::nullopt;
      if (n < nome.size()) {
        nome.resize(n);
        break;
      }
      nome.resize(nome.size() * 2);
    }
    auto barra = nome.find_last_of(L"\\/");
    if (barra == std::wstring::npos)
      return std::nullopt;
    return utf8(std::wstring_view(nome.data(), std::size_t(barra)));
  }

  bool existe(const std::string &caminho) const override {
    // Folders count too, and any failure to read the attributes answers false, not just a missing
    // file.
    return GetFileAttributesW(largo(caminho).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::pair<bool, bool> servico(const std::string &nome) const override {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm)
      return {false, false};
    // A service that cannot be opened, for whatever reason, counts as absent. One that opens but
    // cannot be queried is reported as existing and not running.
    SC_HANDLE s = OpenServiceW(scm, largo(nome).c_str(), SERVICE_QUERY_STATUS);
    if (!s) {
      CloseServiceHandle(scm);
      return {false, false};
    }
    SERVICE_STATUS st{};
    bool consultou = QueryServiceStatus(s, &st) != 0;
    CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return {true, consultou && st.dwCurrentState == SERVICE_RUNNING};
  }

  std::string registro(const std::string &chave, const std::string &valor,
                       bool vista64) const override {
    HKEY h = nullptr;
    REGSAM acesso = KEY_READ | (vista64 ? KEY_WOW64_64KEY : 0);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, largo(chave).c_str(), 0, acesso, &h) != ERROR_SUCCESS)
      return {};
    std::wstring v = largo(valor);
    DWORD bytes = 0;
    std::string r;
    // The first call only asks for the size. RRF_RT_REG_SZ refuses values of any other type, which
    // leaves r empty.
    if (RegGetValueW(h, nullptr, v.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes) ==
            ERROR_SUCCESS &&
        bytes > 0) {
      std::wstring texto(bytes / sizeof(wchar_t), L'\0');
      if (RegGetValueW(h, nullptr, v.c_str(), RRF_RT_REG_SZ, nullptr, texto.data(), &bytes) ==
          ERROR_SUCCESS) {
        int n = int(bytes / sizeof(wchar_t));
        while (n > 0 && texto[size_t(n) - 1] == L'\0')
          --n;
        r = utf8(std::wstring_view(texto.data(), std::size_t(n)));
      }
    }
    RegCloseKey(h);
    return r;
  }

  Resultado<std::uint32_t> executarComoAdmin(const std::string &programa,
                                             const std::string &parametros,
                                             std::chrono::milliseconds limite) const override {
    std::wstring p = largo(programa), a = largo(parametros);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Without this flag hProcess would not come back, and there would be nothing to wait on or to
    // ask for the exit code.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"runas";
    info.lpFile = p.c_str();
    info.lpParameters = a.c_str();
    info.nShow = SW_SHOWNORMAL;
    FuncaoShellExecuteEx executar = shellExecuteEx();
    if (!executar)
      return Erro(erroIniciarInstalador(mensagem(GetLastError())));
    if (!executar(&info)) {
      // Saved at once, before another call can overwrite it. ERROR_CANCELLED is the user refusing
      // the elevation prompt.
      DWORD e = GetLastError();
      if (e == ERROR_CANCELLED)
        return Erro(std::string(ErroPermissaoNegada));
      return Erro(erroIniciarInstalador(mensagem(e)));
    }
    // The launch can succeed without a new process to wait for. The 0 proves nothing by itself:
    // instalarWindows checks the machine again.
    if (!info.hProcess)
      return std::uint32_t(0);
    // Esgotado o prazo, o instalador continua rodando; só deixamos de esperar.
    if (WaitForSingleObject(info.hProcess, DWORD(limite.count())) != WAIT_OBJECT_0) {
      CloseHandle(info.hProcess);
      return Erro(std::string(ErroInstaladorSemFim));
    }
    DWORD codigo = 0;
    GetExitCodeProcess(info.hProcess, &codigo);
    CloseHandle(info.hProcess);
    return std::uint32_t(codigo);
  }

  Erro executarOculto(const std::string &programa, const std::string &parametros) const override {
    std::wstring p = largo(programa), a = largo(parametros);
    // With no SEE_MASK_NOCLOSEPROCESS, no process handle comes back, so there is none to close; a
    // null verb means the default one.
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpFile = p.c_str();
    info.lpParameters = a.c_str();
    info.nShow = SW_HIDE;
    FuncaoShellExecuteEx executar = shellExecuteEx();
    if (!executar || !executar(&info))
      return Erro(mensagem(GetLastError()));
    return {};
  }
};

} // namespace

Estado Verificar(std::string_view papel) { return verificarWindows(MaquinaWindows{}, papel); }

ResultadoInstalar Instalar(std::string_view papel) {
  return instalarWindows(MaquinaWindows{}, papel);
}

Erro Reiniciar() { return reiniciarWindows(MaquinaWindows{}); }

} // namespace tavrel::drivers

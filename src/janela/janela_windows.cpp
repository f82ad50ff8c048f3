// Janela nativa no Windows: o Microsoft Edge no modo app no endereço da ponte, com um perfil
// próprio em <AppData roaming>\Tavrel\janela. Fechar a janela do Edge fecha o programa.
// O título vem do document.title (a ponte manda) e o tamanho, do window.resizeTo da página.
#include <windows.h>

#include <shlobj.h>

#include <filesystem>
#include <mutex>

#include "comum/utf16.hpp"
#include "janela/hospedeiro.hpp"

namespace tavrel::janela {

namespace {

namespace fs = std::filesystem;

constexpr DWORD EsperaSaida = 5000; // ms para o Edge sair depois do WM_CLOSE

std::wstring variavel(const wchar_t *nome) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(nome, buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

std::wstring appPaths(HKEY raiz) {
  wchar_t buf[MAX_PATH];
  DWORD tam = sizeof buf;
  if (RegGetValueW(raiz, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe",
                   nullptr, RRF_RT_REG_SZ, nullptr, buf, &tam) != ERROR_SUCCESS)
    return {};
  return buf;
}

// msedge.exe: nas pastas de programas e, se não estiver lá, pelo App Paths do registro.
fs::path acharEdge() {
  for (const wchar_t *v : {L"ProgramFiles(x86)", L"ProgramFiles"}) {
    std::wstring base = variavel(v);
    if (base.empty())
      continue;
    fs::path p = fs::path(base) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
    std::error_code ec;
    if (fs::is_regular_file(p, ec))
      return p;
  }
  for (HKEY raiz : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    fs::path p = appPaths(raiz);
    std::error_code ec;
    if (!p.empty() && fs::is_regular_file(p, ec))
      return p;
  }
  return {};
}

fs::path pastaPerfil() {
  fs::path base;
  PWSTR caminho = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &caminho)))
    base = caminho;
  CoTaskMemFree(caminho);
  if (base.empty())
    base = variavel(L"APPDATA");
  return base / L"Tavrel" / L"janela";
}

// Um argumento entre aspas, como o CommandLineToArgvW lê de volta.
std::wstring aspas(const std::wstring &a) {
  std::wstring r = L"\"";
  std::size_t barras = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++barras;
      continue;
    }
    r.append(c == L'"' ? barras * 2 + 1 : barras, L'\\');
    barras = 0;
    r += c;
  }
  r.append(barras * 2, L'\\');
  return r + L"\"";
}

struct Busca {
  DWORD pid;
  bool achou = false;
  bool fechar = false;
};

// As janelas de topo do processo do Edge que nós abrimos.
BOOL CALLBACK cadaJanela(HWND h, LPARAM p) {
  auto *b = reinterpret_cast<Busca *>(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  if (pid != b->pid || !IsWindowVisible(h))
    return TRUE;
  b->achou = true;
  if (b->fechar) {
    PostMessageW(h, WM_CLOSE, 0, 0);
    return TRUE;
  }
  if (IsIconic(h))
    ShowWindow(h, SW_RESTORE);
  SetForegroundWindow(h);
  return FALSE;
}

class CascaEdge : public Casca {
public:
  CascaEdge(const Opcoes &op, Avisos avisos)
      : largura_(op.Largura), altura_(op.Altura), escuro_(op.TemaEscuro),
        avisos_(std::move(avisos)), terminar_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~CascaEdge() override {
    if (terminar_)
      CloseHandle(terminar_);
  }

  Erro Rodar(const std::string &url) override {
    if (!terminar_)
      return Erro("janela: CreateEvent falhou (" + std::to_string(GetLastError()) + ")");
    fs::path edge = acharEdge();
    if (edge.empty())
      return Erro("janela: Microsoft Edge nao encontrado");
    fs::path perfil = pastaPerfil();
    std::error_code ec;
    fs::create_directories(perfil, ec);
    std::wstring linha = aspas(edge.wstring()) + L" --app=" + aspas(largo(url)) +
                         L" --user-data-dir=" + aspas(perfil.wstring()) + L" --window-size=" +
                         std::to_wstring(largura_) + L"," + std::to_wstring(altura_) +
                         L" --no-first-run --no-default-browser-check";
    // Barra de título e menus do Edge no tema escuro, como a página.
    if (escuro_)
      linha += L" --force-dark-mode";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(edge.c_str(), linha.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
      return Erro("janela: nao foi possivel iniciar o Edge (" + std::to_string(GetLastError()) +
                  ")");
    CloseHandle(pi.hThread);
    {
      std::lock_guard trava(mu_);
      pid_ = pi.dwProcessId;
    }
    avisos_.Pronta();
    HANDLE h[2] = {pi.hProcess, terminar_};
    // O Edge saiu primeiro: o usuário fechou a janela.
    if (WaitForMultipleObjects(2, h, FALSE, INFINITE) == WAIT_OBJECT_0) {
      avisos_.PedirFechar();
      WaitForSingleObject(terminar_, INFINITE);
    } else if (WaitForSingleObject(pi.hProcess, EsperaSaida) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 0);
    }
    {
      std::lock_guard trava(mu_);
      pid_ = 0;
    }
    CloseHandle(pi.hProcess);
    return {};
  }

  // O título é o document.title da página, que a ponte atualiza.
  void Titulo(const std::string &) override {}
  void Tamanho(int, int) override {}
  bool PaginaRedimensiona() const override { return true; }
  void Frente() override { percorrer(false); }
  void Esconder() override { percorrer(true); }
  void Terminar() override { SetEvent(terminar_); }

private:
  void percorrer(bool fechar) {
    Busca b;
    {
      std::lock_guard trava(mu_);
      b.pid = pid_;
    }
    b.fechar = fechar;
    if (b.pid)
      EnumWindows(cadaJanela, reinterpret_cast<LPARAM>(&b));
  }

  int largura_, altura_;
  bool escuro_;
  Avisos avisos_;
  HANDLE terminar_;
  std::mutex mu_;
  DWORD pid_ = 0;
};

} // namespace

std::unique_ptr<Casca> criarNativa(const Opcoes &opcoes, Avisos avisos) {
  return std::make_unique<CascaEdge>(opcoes, std::move(avisos));
}

} // namespace tavrel::janela

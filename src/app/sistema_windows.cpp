/*
 * Answers the application's system requests through the Win32 API, converting between the
 * program's UTF-8 strings and the UTF-16 that Windows expects. Starting a program joins its
 * arguments into one quoted command line, and a failure there is returned with the system's own
 * message. Waiting for a process reports nothing back.
 */
#include "app/sistema.hpp"
#include "comum/utf16.hpp"

#include <windows.h>

namespace tavrel::app {

namespace {

// Um argumento na linha de comando do Windows, com as regras de aspas e barras invertidas
// que o programa novo usa para separar os argumentos de volta.
void acrescentar(std::wstring &linha, const std::wstring &arg) {
  if (!linha.empty())
    linha += L' ';
  // An empty argument needs the quotes too, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    linha += arg;
    return;
  }
  linha += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t barras = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++barras;
    }
    if (it == arg.end()) {
      linha.append(barras * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      linha.append(barras * 2 + 1, L'\\');
      linha += L'"';
    } else {
      linha.append(barras, L'\\');
      linha += *it;
    }
  }
  linha += L'"';
}

std::string textoDoSistema(DWORD codigo) {
  wchar_t *buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, codigo, 0, reinterpret_cast<wchar_t *>(&buf), 0, nullptr);
  std::wstring w = n && buf ? std::wstring(buf, n) : L"erro " + std::to_wstring(codigo);
  if (buf)
    LocalFree(buf);
  while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' '))
    w.pop_back();
  return utf8(w);
}

} // namespace

std::string nomeDaMaquina() {
  wchar_t nome[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // Goes in as the buffer size with the terminator and comes back as the length without it.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(nome, &n))
    return {};
  return utf8(std::wstring(nome, n));
}

long idDoProcesso() { return long(GetCurrentProcessId()); }

void esperarProcesso(long pid, std::chrono::milliseconds limite) {
  if (pid <= 0)
    return;
  HANDLE h = OpenProcess(0x00100000 /* SYNCHRONIZE */, FALSE, DWORD(pid));
  if (!h)
    return;
  WaitForSingleObject(h, DWORD(limite.count()));
  CloseHandle(h);
}

Erro iniciarProcesso(const std::filesystem::path &programa, const std::vector<std::string> &args) {
  std::wstring linha;
  acrescentar(linha, programa.wstring());
  for (const auto &a : args)
    acrescentar(linha, largo(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, hence the mutable buffer. FALSE keeps the new
  // program from inheriting handles.
  if (!CreateProcessW(programa.wstring().c_str(), linha.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi))
    return Erro("CreateProcess " + utf8(programa.wstring()) + ": " +
                textoDoSistema(GetLastError()));
  // Closing these handles does not end the new process.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

} // namespace tavrel::app

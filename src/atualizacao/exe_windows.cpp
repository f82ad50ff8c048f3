/*
 * Finds the running program's path in two steps: the module name is read into a growing buffer,
 * then the file is opened to obtain its final path with links resolved. The extended-length prefix
 * is stripped before returning.
 */
#include "atualizacao/exe.hpp"

#include <string>
#include <system_error>

#include <windows.h>

namespace tavrel::atualizacao {

namespace {
Erro erroWindows(const char *operacao) {
  std::error_code ec(int(GetLastError()), std::system_category());
  return Erro(std::string(operacao) + ": " + ec.message(), ec);
}
} // namespace

Resultado<std::filesystem::path> ExeAtual() {
  std::wstring nome(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, nome.data(), DWORD(nome.size()));
    if (n == 0)
      return erroWindows("GetModuleFileNameW");
    // A truncated name returns the full buffer size, so only a smaller count means it fitted;
    // otherwise 260 grows to 520, then 1040.
    if (n < nome.size()) {
      nome.resize(n);
      break;
    }
    nome.resize(nome.size() * 2);
  }
  // O caminho final resolve links simbólicos e junções.
  HANDLE h = CreateFileW(nome.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return erroWindows("CreateFileW");
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
  // When the buffer is short, n is the required size including the terminator.
  if (n >= final.size()) {
    final.resize(n);
    n = GetFinalPathNameByHandleW(h, final.data(), DWORD(final.size()), FILE_NAME_NORMALIZED);
  }
  // The error is captured before CloseHandle can overwrite the last-error code.
  Erro falha = n == 0 ? erroWindows("GetFinalPathNameByHandleW") : Erro();
  CloseHandle(h);
  if (falha)
    return falha;
  final.resize(n);
  // The UNC form goes first because the shorter prefix matches it too: \\?\UNC\srv\x becomes
  // \\srv\x.
  if (final.rfind(L"\\\\?\\UNC\\", 0) == 0)
    final = L"\\\\" + final.substr(8);
  else if (final.rfind(L"\\\\?\\", 0) == 0)
    final = final.substr(4);
  return std::filesystem::path(final);
}

} // namespace tavrel::atualizacao

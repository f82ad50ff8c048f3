// Filho dos testes de executar no Windows: sai com o código do primeiro argumento depois de
// escrever os outros (como a linha de comando os separou), como pediram a janela e uma linha
// na saída de erro. Com "sinalizar <alça>", sinaliza o evento da alça, se a herdou.
#include <cstdlib>
#include <string>

#include <windows.h>

#include <shellapi.h>

namespace {

void escrever(DWORD qual, const std::string &s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(qual), s.data(), DWORD(s.size()), &n, nullptr);
}

std::string utf8(const wchar_t *w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n > 0 ? n : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(s.size() - 1);
  return s;
}

} // namespace

int main() {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  // "sinalizar <valor>": sinaliza o evento da alça de número <valor>, se a recebeu.
  if (argc == 3 && std::wstring(argv[1]) == L"sinalizar") {
    SetEvent(reinterpret_cast<HANDLE>(std::wcstoull(argv[2], nullptr, 10)));
    return 0;
  }
  for (int i = 2; i < argc; ++i)
    escrever(STD_OUTPUT_HANDLE, "arg=" + utf8(argv[i]) + "\n");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  GetStartupInfoW(&si);
  escrever(STD_OUTPUT_HANDLE, "mostrar=" + std::to_string(si.wShowWindow) + " usa=" +
                                  std::to_string((si.dwFlags & STARTF_USESHOWWINDOW) != 0) + "\n");
  escrever(STD_ERROR_HANDLE, "erro\n");
  return argc > 1 ? _wtoi(argv[1]) : 0;
}

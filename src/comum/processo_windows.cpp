// CreateProcessW com a janela escondida (CREATE_NO_WINDOW) e a saída num pipe.
#include <string>
#include <vector>

#include "comum/processo.hpp"
#include "comum/utf16.hpp"

// windows.h primeiro: os demais dependem dele.
#include <windows.h>

namespace tavrel {

namespace {

// Aspas e barras invertidas como o Windows separa os argumentos da linha de comando.
std::wstring citar(const std::wstring &arg) {
  // An empty argument still needs quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return arg;
  std::wstring s = L"\"";
  for (size_t i = 0;; ++i) {
    // Backslashes are special only when a quote follows, so the run is counted first and written
    // once the next character is known.
    size_t barras = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++barras;
    }
    if (i == arg.size()) {
      s.append(barras * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Doubled for the run itself, plus one to escape the quote: one backslash before a quote
      // becomes three.
      s.append(barras * 2 + 1, L'\\');
    } else {
      s.append(barras, L'\\');
    }
    s.push_back(arg[i]);
  }
  s.push_back(L'"');
  return s;
}

} // namespace

Execucao executar(const std::vector<std::string> &argv,
                  const std::function<void(int pid)> &aoIniciar) {
  Execucao r;
  if (argv.empty()) {
    r.erro = Erro("nada para executar");
    return r;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE leitura = nullptr, escrita = nullptr;
  if (!CreatePipe(&leitura, &escrita, &sa, 0)) {
    r.erro = Erro("CreatePipe falhou: " + std::to_string(GetLastError()));
    return r;
  }
  // The pipe was created with both ends inheritable; the child must not receive the read end.
  SetHandleInformation(leitura, HANDLE_FLAG_INHERIT, 0);
  std::wstring linha;
  for (const auto &a : argv) {
    if (!linha.empty())
      linha.push_back(L' ');
    linha += citar(largo(a));
  }
  // O filho herda só a ponta de escrita do pipe: sockets e pipes herdáveis deste processo (de
  // outra execução ao mesmo tempo, inclusive) ficariam abertos enquanto ele vivesse.
  SIZE_T tamanho = 0;
  // This first call is expected to fail: it only reports in tamanho how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &tamanho);
  std::vector<char> atributos(tamanho);
  auto *lista = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(atributos.data());
  // The list keeps the address of escrita, not a copy of the handle, so the variable must outlive
  // the list.
  if (!InitializeProcThreadAttributeList(lista, 1, 0, &tamanho) ||
      !UpdateProcThreadAttribute(lista, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &escrita,
                                 sizeof escrita, nullptr, nullptr)) {
    r.erro = Erro("atributos do processo: erro " + std::to_string(GetLastError()));
    CloseHandle(escrita);
    CloseHandle(leitura);
    return r;
  }
  STARTUPINFOEXW six{};
  STARTUPINFOW &si = six.StartupInfo;
  // The size is that of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires.
  si.cb = sizeof six;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  si.hStdOutput = escrita;
  si.hStdError = escrita;
  si.hStdInput = nullptr;
  six.lpAttributeList = lista;
  PROCESS_INFORMATION pi{};
  std::wstring programa = largo(argv[0]);
  // CreateProcessW may write to the command line, hence the mutable linha.data(). Inheritance has
  // to be TRUE for the handle list to take effect.
  BOOL ok =
      CreateProcessW(programa.c_str(), linha.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si, &pi);
  DeleteProcThreadAttributeList(lista);
  // With the parent's copy closed, ReadFile fails once the last writer is gone, and that ends the
  // loop below.
  CloseHandle(escrita);
  if (!ok) {
    CloseHandle(leitura);
    r.erro = Erro("exec: \"" + argv[0] + "\": erro " + std::to_string(GetLastError()));
    return r;
  }
  if (aoIniciar)
    aoIniciar(int(pi.dwProcessId));
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(leitura, buf, sizeof buf, &n, nullptr) && n > 0)
    r.saida.append(buf, n);
  CloseHandle(leitura);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD codigo = 0;
  GetExitCodeProcess(pi.hProcess, &codigo);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Large codes turn negative here but stay unsigned in the text: 0xC0000005 gives status
  // -1073741819 and "exit status 3221225477".
  r.status = int(codigo);
  if (codigo != 0)
    r.erro = Erro("exit status " + std::to_string(codigo));
  return r;
}

} // namespace tavrel

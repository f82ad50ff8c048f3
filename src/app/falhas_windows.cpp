// Falhas fatais no Windows: um filtro de exceções não tratadas grava o código, o endereço e
// a pilha no arquivo de falha. Dentro do filtro só WriteFile num arquivo já aberto e números
// formatados à mão, sem alocar memória. abort() não é exceção (a biblioteca C levanta SIGABRT
// e sai com 3): um tratador do sinal grava o mesmo relatório.
#include "app/falhas_plataforma.hpp"

#include <windows.h>

#include <csignal>
#include <cstdio>

namespace tavrel::app {

namespace {

HANDLE arquivoFalha = INVALID_HANDLE_VALUE;

void escrever(const char *s, DWORD n) {
  DWORD escritos = 0;
  WriteFile(arquivoFalha, s, n, &escritos, nullptr);
}

void escrever(const char *s) { escrever(s, DWORD(lstrlenA(s))); }

void escreverHex(ULONG_PTR v) {
  char buf[2 + 2 * sizeof v];
  char *p = buf + sizeof buf;
  do {
    *--p = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  *--p = 'x';
  *--p = '0';
  escrever(p, DWORD(buf + sizeof buf - p));
}

// Cada quadro como módulo+deslocamento, que se traduz depois com os símbolos da versão.
void escreverQuadro(void *endereco) {
  HMODULE modulo = nullptr;
  char nome[MAX_PATH];
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCSTR>(endereco), &modulo) &&
      GetModuleFileNameA(modulo, nome, MAX_PATH) > 0) {
    const char *base = nome;
    for (const char *c = nome; *c; ++c)
      if (*c == '\\' || *c == '/')
        base = c + 1;
    escrever(base);
    escrever("+");
    escreverHex(ULONG_PTR(endereco) - ULONG_PTR(modulo));
  } else {
    escreverHex(ULONG_PTR(endereco));
  }
  escrever("\r\n");
}

LONG WINAPI filtrar(EXCEPTION_POINTERS *excecao) {
  if (arquivoFalha == INVALID_HANDLE_VALUE)
    return EXCEPTION_CONTINUE_SEARCH;
  const EXCEPTION_RECORD *r = excecao->ExceptionRecord;
  escrever("excecao ");
  escreverHex(ULONG_PTR(r->ExceptionCode));
  escrever(" no endereco ");
  escreverHex(ULONG_PTR(r->ExceptionAddress));
  if (r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2) {
    escrever(r->ExceptionInformation[0] == 0 ? " (leitura de " : " (escrita em ");
    escreverHex(r->ExceptionInformation[1]);
    escrever(")");
  }
  escrever("\r\n\r\npilha:\r\n");
  escreverQuadro(r->ExceptionAddress);
  void *quadros[62];
  USHORT n = RtlCaptureStackBackTrace(0, 62, quadros, nullptr);
  for (USHORT i = 0; i < n; ++i)
    escreverQuadro(quadros[i]);
  FlushFileBuffers(arquivoFalha);
  return EXCEPTION_CONTINUE_SEARCH; // o Windows encerra o processo como de costume
}

void aoAbortar(int) {
  if (arquivoFalha != INVALID_HANDLE_VALUE) {
    escrever("sinal SIGABRT: abortado\r\n\r\npilha:\r\n");
    void *quadros[62];
    USHORT n = RtlCaptureStackBackTrace(0, 62, quadros, nullptr);
    for (USHORT i = 0; i < n; ++i)
      escreverQuadro(quadros[i]);
    FlushFileBuffers(arquivoFalha);
  }
  // Depois de voltar, abort() termina o processo com 3.
}

} // namespace

void abrirArquivoDeFalha(const std::filesystem::path &caminho) {
  HANDLE h =
      CreateFileW(caminho.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE anterior = arquivoFalha;
  arquivoFalha = h;
  if (anterior != INVALID_HANDLE_VALUE)
    CloseHandle(anterior);
  if (h != INVALID_HANDLE_VALUE) {
    SetUnhandledExceptionFilter(filtrar);
    std::signal(SIGABRT, aoAbortar);
  }
}

void gravarFalha(std::string_view texto) {
  if (arquivoFalha != INVALID_HANDLE_VALUE) {
    escrever(texto.data(), DWORD(texto.size()));
    FlushFileBuffers(arquivoFalha);
  }
}

std::FILE *abrirArquivoDeLog(const std::filesystem::path &caminho) {
  // Binário: as linhas terminam em \n como no Linux (o relatório e a cauda contam com isso);
  // N: sem herança.
  return _wfopen(caminho.c_str(), L"w+bN");
}

} // namespace tavrel::app

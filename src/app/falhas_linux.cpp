// Falhas fatais no Linux: um tratador de sinais grava o sinal e a pilha no arquivo de falha.
// Tudo dentro do tratador é seguro para sinais: write() num descritor já aberto, números
// formatados à mão num buffer da pilha e backtrace_symbols_fd.
#include "app/falhas_plataforma.hpp"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

namespace tavrel::app {

namespace {

std::atomic<int> fdFalha{-1};

constexpr int SinaisFatais[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

void escrever(int fd, const char *s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return;
    s += w;
    n -= size_t(w);
  }
}

void escrever(int fd, const char *s) { escrever(fd, s, std::strlen(s)); }

void escreverNumero(int fd, std::uintptr_t v, unsigned base) {
  char buf[24];
  char *p = buf + sizeof buf;
  do {
    *--p = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0);
  if (base == 16)
    *--p = 'x', *--p = '0';
  escrever(fd, p, size_t(buf + sizeof buf - p));
}

const char *nomeSinal(int sinal) {
  switch (sinal) {
  case SIGSEGV:
    return "SIGSEGV: acesso invalido a memoria";
  case SIGBUS:
    return "SIGBUS: erro de barramento";
  case SIGFPE:
    return "SIGFPE: erro aritmetico";
  case SIGILL:
    return "SIGILL: instrucao ilegal";
  case SIGABRT:
    return "SIGABRT: abortado";
  case SIGTRAP:
    return "SIGTRAP: armadilha";
  case SIGSYS:
    return "SIGSYS: chamada de sistema invalida";
  default:
    return "sinal";
  }
}

void tratar(int sinal, siginfo_t *info, void *) {
  int salvo = errno;
  int fd = fdFalha.load();
  if (fd >= 0) {
    escrever(fd, "sinal ");
    escreverNumero(fd, std::uintptr_t(sinal), 10);
    escrever(fd, " (");
    escrever(fd, nomeSinal(sinal));
    escrever(fd, ")");
    if (sinal == SIGSEGV || sinal == SIGBUS || sinal == SIGFPE || sinal == SIGILL) {
      escrever(fd, " no endereco ");
      escreverNumero(fd, reinterpret_cast<std::uintptr_t>(info->si_addr), 16);
    }
    escrever(fd, "\n\npilha:\n");
    void *quadros[64];
    int n = ::backtrace(quadros, 64);
    ::backtrace_symbols_fd(quadros, n, fd);
  }
  errno = salvo;
  // SA_RESETHAND já devolveu a ação padrão: o sinal de novo encerra o processo como antes.
  ::raise(sinal);
}

void instalar() {
  // A primeira chamada de backtrace pode carregar a libgcc; que seja aqui, fora do tratador.
  void *aquecer[1];
  ::backtrace(aquecer, 1);
  struct sigaction sa {};
  sa.sa_sigaction = tratar;
  // Na pilha alternativa de cada fio (noFio): um estouro da pilha ainda deixa o relatório.
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : SinaisFatais)
    ::sigaction(s, &sa, nullptr);
}

} // namespace

void abrirArquivoDeFalha(const std::filesystem::path &caminho) {
  // O descritor passa a ser só do tratador, que o mantém aberto até o fim do processo.
  int fd = ::open(caminho.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  int anterior = fdFalha.exchange(fd);
  if (anterior >= 0)
    ::close(anterior);
  static bool instalado = false;
  if (!instalado && fd >= 0) {
    instalar();
    instalado = true;
  }
}

void gravarFalha(std::string_view texto) {
  int fd = fdFalha.load();
  if (fd >= 0)
    escrever(fd, texto.data(), texto.size());
}

} // namespace tavrel::app

namespace tavrel::app {

std::FILE *abrirArquivoDeLog(const std::filesystem::path &caminho) {
  return std::fopen(caminho.c_str(), "w+"); // cria ou trunca, 0666 menos a umask
}

} // namespace tavrel::app

/*
 * Turns SIGTERM and SIGINT into a value returned by sigwait; the mask must be set before other
 * threads start, because they inherit it.
 */
#include <csignal>
#include <cstdlib>
#include <pthread.h>

#include "plataforma.hpp"

namespace tavrel {

namespace {
sigset_t sinais;
} // namespace

void prepararParada() {
  sigemptyset(&sinais);
  sigaddset(&sinais, SIGTERM);
  sigaddset(&sinais, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sinais, nullptr);
}

std::string esperarParada() {
  int sinal = 0;
  sigwait(&sinais, &sinal);
  return "sinal " + std::to_string(sinal);
}

void entradaTerminou() {}

// Replaces a value that is already set.
void definirAmbiente(const std::string &nome, const std::string &valor) {
  ::setenv(nome.c_str(), valor.c_str(), 1);
}

} // namespace tavrel

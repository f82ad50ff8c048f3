// O console avisa por um tratador que roda numa linha própria; ele só registra o motivo e
// acorda a espera. Depois de CTRL_CLOSE_EVENT o Windows encerra o processo ao voltar do
// tratador, então ali ele espera a parada terminar (o sistema dá uns segundos).
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "plataforma.hpp"

#include <windows.h>

namespace tavrel {

namespace {

std::mutex mu;
std::condition_variable cv;
std::string motivo; // vazio até o pedido

void pedir(const std::string &m) {
  {
    std::lock_guard t(mu);
    if (!motivo.empty())
      return;
    motivo = m;
  }
  cv.notify_all();
}

BOOL WINAPI tratador(DWORD evento) {
  switch (evento) {
  case CTRL_C_EVENT:
    pedir("ctrl+c");
    return TRUE;
  case CTRL_BREAK_EVENT:
    pedir("ctrl+break");
    return TRUE;
  case CTRL_CLOSE_EVENT:
  case CTRL_LOGOFF_EVENT:
  case CTRL_SHUTDOWN_EVENT:
    pedir("console fechado");
    Sleep(5000);
    return TRUE;
  default:
    return FALSE;
  }
}

} // namespace

void prepararParada() { SetConsoleCtrlHandler(tratador, TRUE); }

std::string esperarParada() {
  std::unique_lock t(mu);
  cv.wait(t, [] { return !motivo.empty(); });
  return motivo;
}

void entradaTerminou() { pedir("fim da entrada padrao"); }

void definirAmbiente(const std::string &nome, const std::string &valor) {
  _putenv_s(nome.c_str(), valor.c_str());
}

} // namespace tavrel

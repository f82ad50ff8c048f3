/*
 * Each line is built in full before the lock is taken, then written and flushed under the mutex
 * that also guards the destination.
 */
#include "comum/log.hpp"

#include <ctime>
#include <mutex>
#include <string>

#include "comum/hora.hpp"

namespace tavrel {

namespace {
std::mutex muLog;
std::FILE *saidaLog = nullptr; // nullptr = stderr
} // namespace

std::string prefixoLog() {
  HoraLocal local = horaLocal(std::time(nullptr));
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local.campos);
  return buf;
}

void registrar(std::string_view texto) {
  std::string linha = prefixoLog();
  linha.append(texto);
  if (linha.empty() || linha.back() != '\n')
    linha.push_back('\n');
  std::lock_guard trava(muLog);
  std::FILE *f = saidaLog ? saidaLog : stderr;
  std::fwrite(linha.data(), 1, linha.size(), f);
  std::fflush(f);
}

// Sharing the lock with registrar means no write still uses the old file once this returns.
void definirSaidaLog(std::FILE *destino) {
  std::lock_guard trava(muLog);
  saidaLog = destino;
}

} // namespace tavrel

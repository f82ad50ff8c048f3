/*
 * Resolves the /proc/self/exe link to the running program's real path, reporting failures as Erro.
 */
#include "atualizacao/exe.hpp"

namespace tavrel::atualizacao {

Resultado<std::filesystem::path> ExeAtual() {
  std::error_code ec;
  auto p = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec)
    return Erro("/proc/self/exe: " + ec.message(), ec);
  return p;
}

} // namespace tavrel::atualizacao

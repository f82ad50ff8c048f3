// Troca do arquivo do programa e limpeza da versão anterior.
#include <thread>

#include "atualizacao/atualizacao.hpp"
#include "comum/arquivo.hpp"

namespace tavrel::atualizacao {

namespace {
namespace fs = std::filesystem;

Erro erroTroca(const Erro &e) { return e.embrulhar("nao foi possivel trocar o programa"); }
} // namespace

Erro Trocar(const fs::path &programa, const fs::path &novo) {
  const fs::path antigo = comSufixo(programa, ".antigo");
  std::error_code ec;
  fs::remove(antigo, ec); // uma sobra que não sai faz a renomeação abaixo falhar
  // Um programa em execução pode mudar de nome, mas não ser sobrescrito. No Windows as
  // renomeações são MoveFileExW (renomearArquivo).
  if (Erro e = renomearArquivo(programa, antigo))
    return erroTroca(e);
  if (Erro e = renomearArquivo(novo, programa)) {
    renomearArquivo(antigo, programa);
    return erroTroca(e);
  }
  return {};
}

void LimparAntigo(const fs::path &programa, std::chrono::milliseconds pausa) {
  const fs::path antigo = comSufixo(programa, ".antigo");
  for (int tentativa = 0; tentativa < 20; ++tentativa) {
    if (tentativa > 0)
      std::this_thread::sleep_for(pausa);
    std::error_code ec;
    fs::remove(antigo, ec); // apagado ou inexistente: sem erro
    if (!ec)
      return;
  }
}

} // namespace tavrel::atualizacao

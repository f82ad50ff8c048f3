// Troca do arquivo do programa e limpeza da versão anterior.
#include <thread>

#include "atualizacao/atualizacao.hpp"

namespace tavrel::atualizacao {

namespace {
namespace fs = std::filesystem;

Erro erroTroca(const fs::path &de, const fs::path &para, std::error_code ec) {
  return Erro("rename " + de.string() + " " + para.string() + ": " + ec.message(), ec)
      .embrulhar("nao foi possivel trocar o programa");
}
} // namespace

Erro Trocar(const fs::path &programa, const fs::path &novo) {
  const fs::path antigo = comSufixo(programa, ".antigo");
  std::error_code ec;
  fs::remove(antigo, ec); // uma sobra que não sai faz a renomeação abaixo falhar
  // Um programa em execução pode mudar de nome, mas não ser sobrescrito.
  fs::rename(programa, antigo, ec);
  if (ec)
    return erroTroca(programa, antigo, ec);
  fs::rename(novo, programa, ec);
  if (ec) {
    std::error_code volta;
    fs::rename(antigo, programa, volta);
    return erroTroca(novo, programa, ec);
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

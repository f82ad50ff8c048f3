/*
 * Writes a file by filling a temporary beside the destination and renaming it into place, so
 * readers don't see half-written contents. The temporary's name is random and opened exclusively,
 * with a new name tried on collision. The rename is retried for a short while, and any failure
 * after opening removes the temporary.
 */
#include "comum/arquivo.hpp"

#include <random>
#include <string>
#include <system_error>
#include <thread>

namespace tavrel {

namespace {

std::string digitosAleatorios() {
  // One generator per thread, so concurrent writers share no state and need no lock.
  thread_local std::mt19937_64 gerador{std::random_device{}()};
  return std::to_string(gerador() % 10000000000ULL);
}

} // namespace

Erro comInsistencia(const std::function<Erro()> &f) {
  Erro ultimo;
  for (int i = 0; i < 20; ++i) {
    ultimo = f();
    if (!ultimo)
      return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ultimo;
}

Erro gravarAtomico(const std::filesystem::path &destino, std::string_view dados,
                   const FuncaoRenomear &renomear) {
  std::filesystem::path pasta = destino.parent_path();
  if (pasta.empty())
    pasta = ".";
  std::filesystem::path temp;
  std::optional<ArquivoEscrita> arquivo;
  Erro ultimo;
  for (int tentativa = 0; !arquivo && tentativa < 100; ++tentativa) {
    temp = pasta / destino.filename();
    temp += "." + digitosAleatorios() + ".tmp";
    auto aberto = ArquivoEscrita::Abrir(temp, ArquivoEscrita::Criacao::Exclusivo, 0600);
    if (aberto) {
      arquivo.emplace(std::move(*aberto));
    } else {
      ultimo = aberto.erro();
      // A name collision is worth another try; other errors, such as a missing folder, would just
      // repeat.
      if (ultimo.sistema() != std::errc::file_exists)
        return ultimo;
    }
  }
  if (!arquivo)
    return ultimo;

  Erro falha = arquivo->escrever(dados);
  // Closing comes before the rename or removal even when writing failed, and the write error takes
  // precedence.
  Erro aoFechar = arquivo->fechar();
  if (!falha)
    falha = aoFechar;
  if (!falha)
    falha = comInsistencia([&] { return renomear(temp, destino); });
  if (falha) {
    std::error_code ec;
    std::filesystem::remove(temp, ec);
  }
  return falha;
}

} // namespace tavrel

// Gravação de arquivos inteiros: arquivo temporário na mesma pasta e renomeação.
// renomearArquivo substitui o destino que exista (no Windows, MoveFileExW com
// MOVEFILE_REPLACE_EXISTING; um rename simples falharia).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "comum/erro.hpp"

namespace tavrel {

// Repete f até dar certo, no máximo 20 vezes, esperando 25 ms depois de cada falha
// (também depois da última). Devolve o erro da última tentativa.
Erro comInsistencia(const std::function<Erro()> &f);

// Operação de renomear usada pela gravação atômica; os testes trocam por uma que falha.
using FuncaoRenomear =
    std::function<Erro(const std::filesystem::path &de, const std::filesystem::path &para)>;
Erro renomearArquivo(const std::filesystem::path &de, const std::filesystem::path &para);

// Grava dados em destino por inteiro: temporário "<nome>.<dígitos>.tmp" (0600) na mesma pasta,
// escrita, fechamento e renomeação com insistência. Numa falha o temporário é removido e o
// arquivo anterior fica como estava. A pasta precisa existir.
Erro gravarAtomico(const std::filesystem::path &destino, std::string_view dados,
                   const FuncaoRenomear &renomear = renomearArquivo);

// Arquivo aberto para escrita, gravado do começo ao fim (uma implementação por sistema; no
// Windows o caminho vai em UTF-16 e o arquivo não é herdado por processos filhos).
class ArquivoEscrita {
public:
  // Exclusivo: falha com errc::file_exists se o nome já existe. Substituir: trunca o que houver.
  enum class Criacao { Exclusivo, Substituir };
  // permissoes vale no POSIX (0600, 0755); o Windows usa as da pasta.
  static Resultado<ArquivoEscrita> Abrir(const std::filesystem::path &caminho, Criacao criacao,
                                         int permissoes = 0600);
  ArquivoEscrita(ArquivoEscrita &&outro) noexcept;
  ArquivoEscrita &operator=(ArquivoEscrita &&outro) noexcept;
  ~ArquivoEscrita(); // fecha sem informar erro, se ainda aberto
  ArquivoEscrita(const ArquivoEscrita &) = delete;
  ArquivoEscrita &operator=(const ArquivoEscrita &) = delete;

  Erro escrever(std::string_view dados); // tudo ou erro
  Erro fechar();

private:
  ArquivoEscrita() = default;
  std::filesystem::path caminho_;
  std::intptr_t id_ = -1; // descritor (POSIX) ou HANDLE (Windows)
};

// Lê o arquivo inteiro. Um arquivo inexistente dá erro com sistema() ==
// errc::no_such_file_or_directory.
Resultado<std::string> lerArquivo(const std::filesystem::path &caminho);

} // namespace tavrel

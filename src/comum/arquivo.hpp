// Gravação de arquivos inteiros: arquivo temporário na mesma pasta e renomeação.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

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

// Lê o arquivo inteiro. Um arquivo inexistente dá erro com sistema() ==
// errc::no_such_file_or_directory.
Resultado<std::string> lerArquivo(const std::filesystem::path &caminho);

} // namespace tavrel

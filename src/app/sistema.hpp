// O que a aplicação pede ao sistema: o nome da máquina, o id do processo, esperar o processo
// substituído e iniciar o programa novo. Só C++ padrão: uma implementação por plataforma.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "comum/erro.hpp"

namespace tavrel::app {

// O nome da máquina no sistema; vazio quando não se consegue.
std::string nomeDaMaquina();

long idDoProcesso();

// Espera o processo terminar, no máximo o limite; qualquer falha só faz voltar na hora.
void esperarProcesso(long pid, std::chrono::milliseconds limite);

// Inicia o programa com os argumentos (sem shell) e não espera por ele.
Erro iniciarProcesso(const std::filesystem::path &programa, const std::vector<std::string> &args);

} // namespace tavrel::app

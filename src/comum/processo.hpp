// Execução de um programa (sem shell: argumentos vão como estão) com a saída padrão e a de
// erro capturadas juntas. No Windows a janela fica escondida.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "comum/erro.hpp"

namespace tavrel {

struct Execucao {
  Erro erro;         // falha ao iniciar ou status de saída diferente de zero
  int status = -1;   // status de saída, quando terminou
  std::string saida; // saída padrão e de erro, juntas
};

// Roda argv[0] com os argumentos e espera terminar. aoIniciar recebe o pid logo depois do início.
Execucao executar(const std::vector<std::string> &argv,
                  const std::function<void(int pid)> &aoIniciar = {});

} // namespace tavrel

// A entrada do programa, separada do main para os testes trocarem a casca da janela.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "janela/janela.hpp"

namespace tavrel::app {

// O que a entrada usa da casca da janela.
struct Casca {
  std::function<std::unique_ptr<janela::Instancia>(const std::string &id)> tomarInstancia;
  std::function<Erro(janela::Opcoes)> executar;
};

struct Linha {
  std::string papel;      // "--cliente"/"--tecnico", o último vale; "" sem nenhum
  bool navegador = false; // "--navegador": a página no navegador, sem janela própria
};

Linha lerLinha(const std::vector<std::string> &args);
// "tavrel", ou "tavrel-" + o papel da linha de comando (nunca o papel salvo).
std::string idInstancia(std::string_view papel);

// Da linha de comando (sem o caminho do programa) até a janela fechar; devolve o status de
// saída. ajustes.argumentos é preenchido com args.
int principal(const std::vector<std::string> &args, const Casca &casca, Ajustes ajustes = {});

} // namespace tavrel::app

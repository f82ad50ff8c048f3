// tavrel: o programa que a pessoa abre (técnico ou cliente), com a janela da página.
#include <string>
#include <vector>

#include "app/entrada.hpp"
#include "comum/alocador.hpp"
#include "janela/janela.hpp"

int main(int argc, char **argv) {
  tavrel::ajustarAlocador();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tavrel::app::principal(args, {tavrel::janela::TomarInstancia, tavrel::janela::Executar});
}

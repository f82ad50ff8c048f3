// tavrel-servidor: servidor de retransmissão (sessões de controle, túneis e API de contas).
#include <cstdio>
#include <iostream>

#include "comum/alocador.hpp"
#include "comum/log.hpp"
#include "servidor/admin.hpp"
#include "servidor/opcoes.hpp"
#include "servidor/rede.hpp"

int main(int argc, char **argv) {
  using namespace tavrel::servidor;
  tavrel::ajustarAlocador();
  std::vector<std::string> args(argv + 1, argv + argc), resto;
  Opcoes op;
  // Looked for before parsing, so help works even next to invalid options.
  for (auto &a : args)
    if (a == "--help" || a == "-h") {
      std::cout << ajuda();
      return 0;
    }
  if (auto e = lerOpcoes(args, op, resto)) {
    std::cerr << "tavrel-servidor: " << e.texto() << "\n";
    return 2;
  }
  // Leftover arguments are an administration command: it runs instead of the server and its result
  // becomes the exit code.
  if (!resto.empty())
    return administrar(resto, op);
  std::FILE *log = nullptr;
  if (!op.log.empty()) {
    log = std::fopen(op.log.c_str(), "a");
    if (!log) {
      std::cerr << "tavrel-servidor: nao foi possivel abrir o log " << op.log << "\n";
      return 1;
    }
    tavrel::definirSaidaLog(log);
  }
  auto e = executar(op);
  if (e)
    tavrel::logf("tavrel-servidor: {}", e.texto());
  // Logging is detached from the file before it is closed, so a later logf can't write to a closed
  // FILE.
  tavrel::definirSaidaLog(nullptr);
  if (log)
    std::fclose(log);
  // Exit codes: 0 after a normal stop, 1 for a startup failure, 2 for bad options.
  return e ? 1 : 0;
}

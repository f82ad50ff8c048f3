// Navegador padrão no Linux: xdg-open, sem shell (o endereço vai como um argumento só).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "comum/tarefas.hpp"
#include "janela/hospedeiro.hpp"

extern char **environ;

namespace tavrel::janela {

Erro abrirNoNavegador(const std::string &url) {
  std::string programa = "xdg-open";
  char *argv[] = {programa.data(), const_cast<char *>(url.c_str()), nullptr};
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  // O navegador não escreve na saída padrão do programa (o endereço do --navegador está lá).
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, argv[0], &acoes, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&acoes);
  if (r != 0)
    return Erro("xdg-open: " + std::string(std::strerror(r)));
  // Alguns navegadores seguram o xdg-open até fechar: quem espera é uma linha à parte do
  // grupo do processo (o fim do programa não espera o navegador).
  tarefasDoProcesso().rodar([pid](std::stop_token) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

} // namespace tavrel::janela

/*
 * Starts a program with posix_spawnp, gathers its output from one pipe until end of file, then
 * reaps it for the status. The calling thread is blocked throughout, and a failed start returns
 * before aoIniciar is called.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "comum/processo.hpp"

extern char **environ;

namespace tavrel {

Execucao executar(const std::vector<std::string> &argv,
                  const std::function<void(int pid)> &aoIniciar) {
  Execucao r;
  if (argv.empty()) {
    r.erro = Erro("nada para executar");
    return r;
  }
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) {
    r.erro = Erro::deSistema(std::error_code(errno, std::generic_category()));
    return r;
  }
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_adddup2(&acoes, tubo[1], 1);
  posix_spawn_file_actions_adddup2(&acoes, tubo[1], 2);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  // Nada além da entrada e das saídas: um filho que fica rodando (o que segura a porta virtual)
  // seguraria as conexões deste processo abertas (as da página não fechariam nunca).
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The result is the error number itself, so the failure text below is built from e and not from
  // errno.
  int e = ::posix_spawnp(&pid, args[0], &acoes, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  ::close(tubo[1]);
  if (e != 0) {
    ::close(tubo[0]);
    r.erro = Erro("exec: \"" + argv[0] + "\": " + std::strerror(e),
                  std::error_code(e, std::generic_category()));
    return r;
  }
  if (aoIniciar)
    aoIniciar(int(pid));
  char buf[4096];
  // End of file arrives only when no write end is left open, which is why the parent closed its
  // own copy. Reading comes before waitpid because a child blocked on a full pipe would never
  // exit.
  for (;;) {
    ssize_t n = ::read(tubo[0], buf, sizeof buf);
    if (n > 0) {
      r.saida.append(buf, size_t(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(tubo[0]);
  int estado = 0;
  while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(estado)) {
    r.status = WEXITSTATUS(estado);
    if (r.status != 0)
      r.erro = Erro("exit status " + std::to_string(r.status));
  } else {
    // Death by signal leaves status at -1, so only erro tells what happened.
    r.erro = Erro("signal: " + std::string(strsignal(WTERMSIG(estado))));
  }
  return r;
}

} // namespace tavrel

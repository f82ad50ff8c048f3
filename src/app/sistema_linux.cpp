#include "app/sistema.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace tavrel::app {

std::string nomeDaMaquina() {
  char nome[HOST_NAME_MAX + 1] = {};
  if (::gethostname(nome, sizeof nome - 1) != 0)
    return {};
  return nome;
}

long idDoProcesso() { return long(::getpid()); }

void esperarProcesso(long pid, std::chrono::milliseconds limite) {
  if (pid <= 0 || pid > long(INT_MAX))
    return;
  // O pidfd avisa o fim de um processo que não é nosso filho, sem corrida com a reutilização
  // do pid.
  int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    auto fim = std::chrono::steady_clock::now() + limite;
    for (;;) {
      auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
          fim - std::chrono::steady_clock::now());
      if (resta.count() <= 0)
        break;
      int r = ::poll(&p, 1, int(resta.count()));
      if (r < 0 && errno == EINTR)
        continue;
      break;
    }
    ::close(fd);
    return;
  }
  if (errno != ENOSYS)
    return; // o processo já não existe (ou não pode ser visto)
  // Núcleo sem pidfd: olhar de tempos em tempos.
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim && ::kill(pid_t(pid), 0) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

Erro iniciarProcesso(const std::filesystem::path &programa, const std::vector<std::string> &args) {
  std::vector<std::string> tudo{programa.string()};
  tudo.insert(tudo.end(), args.begin(), args.end());
  std::vector<char *> v;
  for (auto &a : tudo)
    v.push_back(a.data());
  v.push_back(nullptr);
  // O programa novo não herda os descritores deste (a trava de instância, o log de execução):
  // com a trava herdada ele se acharia a segunda instância.
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
  pid_t pid = 0;
  int e = ::posix_spawn(&pid, v[0], &acoes, nullptr, v.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  if (e != 0)
    return Erro("exec: \"" + tudo[0] + "\": " + std::strerror(e),
                std::error_code(e, std::generic_category()));
  return {};
}

} // namespace tavrel::app

// Um programa num processo filho, com a saída padrão lida linha a linha com prazo e a de
// erro guardada num arquivo. Morto com SIGKILL se ainda estiver vivo no fim.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Starts a program with posix_spawnp and lets the caller follow it until it ends. Its standard
// output comes through a pipe into buf_, from which linha cuts lines, and esperar filters what
// linha returns. Standard error goes to a temporary file that erros reads back. saida collects the
// exit status and sets saiu_, which sinal and the destructor check before using the pid.
extern char **environ;

namespace tavrel::teste {

class Filho {
public:
  Filho(const std::vector<std::string> &argv, const std::vector<std::string> &ambiente = {},
        bool lerSaida = true) {
    char modelo[] = "/tmp/janela-filho-XXXXXX";
    int fdErro = mkstemp(modelo);
    arquivoErro_ = modelo;
    int tubo[2] = {-1, -1};
    // O_CLOEXEC keeps the original pipe ends out of the child; the copy that dup2 puts on
    // descriptor 1 stays open across the exec.
    if (lerSaida && pipe2(tubo, O_CLOEXEC) != 0)
      std::abort();
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    if (lerSaida)
      posix_spawn_file_actions_adddup2(&acoes, tubo[1], 1);
    else
      posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&acoes, fdErro, 2);
    std::vector<char *> args;
    for (const auto &a : argv)
      args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
      env.push_back(*e);
    for (const auto &e : ambiente)
      env.push_back(e);
    // Pointers are taken only once env is complete, since a later push_back could reallocate and
    // leave them dangling.
    std::vector<char *> envp;
    for (auto &e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &acoes, nullptr, args.data(), envp.data()) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&acoes);
    close(fdErro);
    if (lerSaida) {
      // While the parent held this write end, read would not see end of file after the child
      // exits.
      close(tubo[1]);
      fd_ = tubo[0];
    }
  }
  ~Filho() {
    // Once saiu_ is set the pid has been reaped and may belong to another process, so it must not
    // be signalled.
    if (pid_ > 0 && !saiu_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0)
      close(fd_);
    unlink(arquivoErro_.c_str());
  }
  Filho(const Filho &) = delete;

  int pid() const { return pid_; }
  bool iniciou() const { return pid_ > 0; }

  // A próxima linha da saída padrão, sem o \n.
  std::optional<std::string> linha(std::chrono::milliseconds prazo = std::chrono::seconds(10)) {
    // The deadline is fixed once, so partial lines don't extend it. A line already in buf_ is
    // returned even with no time left.
    auto fim = std::chrono::steady_clock::now() + prazo;
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
          fim - std::chrono::steady_clock::now());
      if (fd_ < 0 || resta.count() <= 0)
        return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(resta.count())) <= 0)
        continue;
      char tmp[4096];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      // On end of file, trailing text without a \n stays in buf_ and is not returned.
      if (n <= 0)
        return std::nullopt;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // Linhas até uma que começa com o prefixo (as puladas ficam em lidas).
  std::optional<std::string> esperar(const std::string &prefixo,
                                     std::chrono::milliseconds prazo = std::chrono::seconds(10)) {
    auto fim = std::chrono::steady_clock::now() + prazo;
    while (true) {
      auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
          fim - std::chrono::steady_clock::now());
      // Skipped lines share one deadline: with 10 s, a line skipped after 4 s leaves 6 s for the
      // next.
      auto l = linha(resta);
      if (!l)
        return std::nullopt;
      if (l->rfind(prefixo, 0) == 0)
        return l;
      lidas.push_back(*l);
    }
  }

  void sinal(int s) {
    if (pid_ > 0 && !saiu_)
      kill(pid_, s);
  }

  // O status de saída (128 + sinal quando morto por um); nenhum no prazo.
  std::optional<int> saida(std::chrono::milliseconds prazo = std::chrono::seconds(10)) {
    auto fim = std::chrono::steady_clock::now() + prazo;
    while (!saiu_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        saiu_ = true;
        // An exit with 1 gives 1; death by SIGKILL (9) gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= fim)
        return std::nullopt;
      usleep(20000);
    }
    return status_;
  }

  std::string erros() const {
    std::ifstream f(arquivoErro_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::vector<std::string> lidas;

private:
  pid_t pid_ = -1;
  // Stays -1 when lerSaida is false, and linha then returns nothing without waiting.
  int fd_ = -1;
  std::string buf_;
  std::string arquivoErro_;
  bool saiu_ = false;
  int status_ = -1;
};

} // namespace tavrel::teste

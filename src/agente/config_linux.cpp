/*
 * Answers on Linux what the configuration code asks of the system, from environment variables,
 * mkdir and gethostname, reporting failure as an empty value or an error code.
 */
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "agente/config_plataforma.hpp"

namespace tavrel::agente {

std::filesystem::path pastaDeConfiguracoes() {
  if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    return xdg;
  if (const char *home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".config";
  return {};
}

std::error_code criarPastaPrivada(const std::filesystem::path &pasta) {
  if (::mkdir(pasta.c_str(), 0700) != 0) {
    // errno is copied first because is_directory makes system calls that can overwrite it.
    int e = errno;
    std::error_code ec;
    if (e == EEXIST && std::filesystem::is_directory(pasta, ec))
      return {};
    return {e, std::generic_category()};
  }
  // O umask só tira permissões; um umask que tirasse as do dono deixaria a pasta inútil.
  if (::chmod(pasta.c_str(), 0700) != 0)
    return {errno, std::generic_category()};
  return {};
}

std::string nomeDoComputador() {
  char nome[256] = {};
  // Passing one byte less keeps the final zero of the array, even if the name is truncated.
  if (::gethostname(nome, sizeof nome - 1) != 0)
    return {};
  return nome;
}

} // namespace tavrel::agente

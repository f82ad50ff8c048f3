#include <cstdlib>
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

std::string nomeDoComputador() {
  char nome[256] = {};
  if (::gethostname(nome, sizeof nome - 1) != 0)
    return {};
  return nome;
}

} // namespace tavrel::agente

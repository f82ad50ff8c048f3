// Pasta de dados de aplicativos móvel (FOLDERID_RoamingAppData) e nome do computador pelo
// Winsock, que precisa estar iniciado antes.
#include <iterator>
#include <string>

#include "agente/config_plataforma.hpp"
#include "comum/utf16.hpp"
#include "comum/winsock.hpp"

// winsock2.h antes de windows.h.
#include <winsock2.h>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace tavrel::agente {

std::filesystem::path pastaDeConfiguracoes() {
  PWSTR caminho = nullptr;
  std::filesystem::path p;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &caminho)))
    p = caminho;
  CoTaskMemFree(caminho);
  return p;
}

std::error_code criarPastaPrivada(const std::filesystem::path &pasta) {
  std::error_code ec;
  std::filesystem::create_directory(pasta, ec);
  return ec;
}

std::string nomeDoComputador() {
  if (!winsockIniciado())
    return {};
  wchar_t nome[256] = {};
  if (GetHostNameW(nome, int(std::size(nome))) != 0)
    return {};
  return utf8(nome);
}

} // namespace tavrel::agente

// O que a configuração pede ao sistema (uma implementação por sistema; só C++ padrão aqui).
#pragma once

#include <filesystem>
#include <string>

namespace tavrel::agente {

// A pasta de configurações do usuário: no Windows a de dados de aplicativos móvel (roaming,
// %APPDATA%); no Linux $XDG_CONFIG_HOME ou ~/.config. Vazia quando não dá para saber.
std::filesystem::path pastaDeConfiguracoes();

// O nome do computador em UTF-8; vazio quando não dá para ler.
std::string nomeDoComputador();

} // namespace tavrel::agente

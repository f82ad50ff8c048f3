// O que a configuração pede ao sistema (uma implementação por sistema; só C++ padrão aqui).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tavrel::agente {

// A pasta de configurações do usuário: no Windows a de dados de aplicativos móvel (roaming,
// %APPDATA%); no Linux $XDG_CONFIG_HOME ou ~/.config. Vazia quando não dá para saber.
std::filesystem::path pastaDeConfiguracoes();

// Cria uma pasta (a de cima já existe) só para o dono: 0700 no POSIX, sem janela com
// permissões mais largas; no Windows a pasta herda as do perfil do usuário. Uma pasta que já
// existe não é erro e fica como está.
std::error_code criarPastaPrivada(const std::filesystem::path &pasta);

// O nome do computador em UTF-8; vazio quando não dá para ler.
std::string nomeDoComputador();

} // namespace tavrel::agente

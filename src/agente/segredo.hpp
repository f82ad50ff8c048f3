// Proteção dos segredos do arquivo de configuração para o usuário atual.
// No Windows, a proteção de dados do sistema; no Linux, AES-256-GCM com uma chave por usuário.
#pragma once

#include <optional>
#include <string>

#include "comum/erro.hpp"

namespace tavrel::agente {

// Devolve o segredo protegido como texto base64 padrão.
Resultado<std::string> protegerSegredo(const std::string &claro);

// Abre um valor protegido; nullopt quando o valor não abre (por exemplo, texto puro).
std::optional<std::string> abrirSegredo(const std::string &protegido);

} // namespace tavrel::agente

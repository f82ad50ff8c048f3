// API de contas do servidor e os textos das falhas de rede mostrados ao usuário.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agente/tls.hpp"
#include "comum/erro.hpp"
#include "protocolo/mensagens.hpp"

namespace tavrel::agente {

inline constexpr std::string_view TextoBloqueado =
    "Muitas tentativas erradas a partir desta rede. Aguarde até 15 minutos e tente de novo.";

// Base HTTPS do servidor a partir do endereço WebSocket.
std::string BaseHTTP(std::string endereco);

std::string textoFalhaDeRede(const Erro &erro);
std::string textoRespostaInesperada(int status);

// O erro de uma discagem WebSocket que falhou; resposta é a do aperto recusado, se houve.
Erro falhaAoConectar(const std::optional<RespostaHTTP> &resposta, const Erro &erro);

// Um POST à API de contas; o status não é julgado aqui.
Resultado<RespostaHTTP> chamarAPI(const std::string &servidor, const std::string &caminho,
                                  const std::string &token,
                                  const std::optional<protocolo::Json> &corpo);

// POST no estilo do login, com a conferência da resposta.
Erro postar(const std::string &servidor, const std::string &caminho, const std::string &token,
            const protocolo::Json &corpo, protocolo::RespostaLogin &resposta);

Erro revogar(const std::string &servidor, const std::string &token);
bool tentarSairDeNovo(const Erro &erro);

} // namespace tavrel::agente

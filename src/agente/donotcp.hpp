// Dono da outra ponta de uma conexão TCP local (IPv4), para aceitar só o cliente USB/IP.
#pragma once

#include <cstdint>
#include <string_view>

#include "comum/erro.hpp"

namespace tavrel::agente {

// Processo dono do socket que se conectou a nós: o da linha cuja porta local é a porta
// remota da nossa conexão e cuja porta remota é a nossa porta local. Portas em ordem de host.
Resultado<std::uint32_t> pidDaConexao(std::uint16_t portaLocal, std::uint16_t portaRemota);

// Tabela TCP do Windows: contagem de 32 bits seguida de linhas de seis campos de 32 bits
// (estado, endereço local, porta local, endereço remoto, porta remota, pid), portas em ordem
// de rede nos 16 bits baixos do campo.
std::uint16_t portaRede(std::uint32_t campo);
Resultado<std::uint32_t> pidNaTabelaTCP(std::string_view tabela, std::uint16_t portaLocal,
                                        std::uint16_t portaRemota);

} // namespace tavrel::agente

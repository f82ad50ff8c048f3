// Montagem do relatório de diagnóstico (linha de cabeçalho, motivo e corte de tamanho).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::agente {

// Relatórios maiores que isto são cortados e recebem "\n(cortado)\n" no fim.
inline constexpr std::size_t LimiteRelatorio = 921600;

std::string montarRelatorio(std::string_view versao, std::string_view papel, std::string_view nome,
                            std::string_view id, std::string_view motivo, std::string_view quando,
                            std::string_view texto);

} // namespace tavrel::agente

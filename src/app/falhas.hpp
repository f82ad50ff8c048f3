// Log de execução e relatório de quebra: o que a execução anterior deixou vira um relatório
// para o servidor, e esta execução passa a gravar o seu log e o seu arquivo de falha.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "comum/erro.hpp"

namespace tavrel::app {

// Nomes dos arquivos na pasta do usuário; id é o da instância ("tavrel", "tavrel-cliente", ...).
std::filesystem::path arquivoLog(const std::filesystem::path &pasta, std::string_view id);
std::filesystem::path arquivoFalha(const std::filesystem::path &pasta, std::string_view id);

// Lê o log e o arquivo de falha da execução anterior, recria os dois vazios (o de falha
// entregue ao tratador de falhas fatais, o log como saída do log do processo), escreve a
// primeira linha e devolve o relatório (vazio quando não há o que relatar).
// Roda na entrada, antes de qualquer outro fio.
std::string prepararRegistroDeFalhas(const std::filesystem::path &pasta, std::string_view id);

// O fim do texto com no máximo n bytes, começando num início de linha quando possível.
std::string_view ultimos(std::string_view texto, std::size_t n);

// Uma tentativa de envio pelo agente atual (o EnviarDiagnostico dele, com motivo e texto);
// sem agente, um erro.
using EnviarDiagnostico = std::function<Erro(std::string_view motivo, std::string_view texto)>;

inline constexpr std::string_view MotivoFalha = "programa fechou inesperadamente na ultima vez";

// Até 60 tentativas, cada uma depois de esperar pausa; para no primeiro sucesso ou ao
// cancelar. Depois disso o relatório é descartado. true quando foi enviado.
bool enviarFalhaPendente(std::string_view relatorio, const EnviarDiagnostico &enviar,
                         std::stop_token parar = {},
                         std::chrono::milliseconds pausa = std::chrono::seconds(10));

} // namespace tavrel::app

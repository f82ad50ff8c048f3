// O que o agente sem janela pede ao sistema (uma implementação por sistema): o pedido de
// parada e variáveis de ambiente.
#pragma once

#include <string>

namespace tavrel {

// Antes de criar qualquer linha: prepara a espera (no POSIX bloqueia SIGTERM e SIGINT, que
// só a espera recebe; no Windows instala o tratador do console).
void prepararParada();

// Espera o pedido de parada e diz o que o fez: "sinal 15" no POSIX; no Windows um evento do
// console (Ctrl+C, Ctrl+Break, janela fechada, fim da sessão) ou o fim da entrada padrão.
std::string esperarParada();

// A entrada padrão acabou. No Windows isso também para o agente (quem o iniciou fechou o
// pipe); no POSIX, onde os sinais bastam, não muda nada.
void entradaTerminou();

// Define uma variável de ambiente deste processo (e dos que ele iniciar).
void definirAmbiente(const std::string &nome, const std::string &valor);

} // namespace tavrel

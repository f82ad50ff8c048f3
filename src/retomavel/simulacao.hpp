// Dois protocolos do fluxo ligados por um enlace simulado, sem tarefas nem relógio: um roteiro
// de bytes decide cada passo (escritas, fragmentação da entrega, quedas, trocas de transporte
// com uma ponta ainda no velho, atrasos, tiques). Para o fuzzing e os testes: o mesmo roteiro
// repete a mesma execução.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "retomavel/lote.hpp"
#include "retomavel/quadro.hpp"

namespace tavrel::retomavel {

// Roda o roteiro e confere: cada byte escrito de um lado chega ao outro uma vez e em ordem, ou
// o fluxo acaba com erro nos dois; com o par honesto, a retomada nunca falha e o transporte
// nunca cai por quadro inválido. Devolve vazio, ou o que quebrou.
std::string simularProtocolo(std::span<const std::uint8_t> roteiro);

// Os bytes que o lote escreveria num transporte (e o limpa).
Bytes bytesDoLote(Lote &lote);

} // namespace tavrel::retomavel

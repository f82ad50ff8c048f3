// Leitura e validação da consulta de um túnel: /tunel?sessao=…&canal=…&lado=tecnico|dono.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "comum/erro.hpp"

namespace tavrel::servidor {

enum class Lado { Tecnico = 0, Dono = 1 };

struct ConsultaTunel {
  std::string sessao;
  std::int64_t canal = 0;
  Lado lado = Lado::Tecnico;
};

// Decodifica %XX e '+'; nullopt quando a codificação é inválida.
Resultado<std::string> decodificarPercent(std::string_view s);

// Valida cada valor: sessão de 32 hex, canal inteiro de 1 a 2^31-1, lado conhecido; chave
// repetida ou desconhecida também recusa.
Resultado<ConsultaTunel> lerConsultaTunel(std::string_view consulta);

} // namespace tavrel::servidor

// Erros do fluxo retomável e dos seus transportes, com os textos fixos do sistema.
#pragma once

#include <string_view>

#include "comum/conexao.hpp"

namespace tavrel::retomavel {

inline constexpr std::string_view textoFluxoEncerrado = "fluxo encerrado";
inline constexpr std::string_view textoTempoDemais = "conexao perdida por tempo demais";
inline constexpr std::string_view textoDessincronizados = "fluxos dessincronizados";
inline constexpr std::string_view textoQuadroGrande = "quadro grande demais";
inline constexpr std::string_view textoApertoInvalido = "aperto de mao invalido";
inline constexpr std::string_view textoSubstituido = "transporte substituido";

// O fluxo foi fechado aqui (Close) ou pelo par (quadro de fim).
inline Erro errFluxoEncerrado() {
  return Erro(std::string(textoFluxoEncerrado), TipoErro::Encerrado);
}
// O vigia da tolerância encerrou o fluxo.
inline Erro errTempoDemais() { return Erro(std::string(textoTempoDemais)); }

// A origem acabou no meio de algo que precisava chegar inteiro.
inline Erro erroFimInesperado() { return Erro("fim inesperado do fluxo"); }
inline Erro erroPrazo() { return Erro("prazo esgotado", TipoErro::Tempo); }
inline Erro erroFechado() { return Erro("transporte fechado"); }

} // namespace tavrel::retomavel

// O "ola" de uma sessão de controle: a conferência do texto e a conta que a credencial dá. É a
// mesma regra onde quer que a sessão chegue; só quem aceita grava alguma coisa.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocolo/mensagens.hpp"
#include "servidor/banco.hpp"
#include "servidor/bloqueio.hpp"

namespace tavrel::servidor {

struct Recusa {
  std::string codigo, texto;
};

struct Apresentacao {
  protocolo::Ola ola;                // nome aparado; "PC sem nome" quando vazio
  std::optional<Recusa> recusa;      // antes da credencial: "ola" inválido ou rede bloqueada
  std::optional<std::int64_t> conta; // sem recusa e sem conta: credencial recusada
  bool porCodigo = false; // cliente que veio pelo código: quem aceita cria o acesso dele
};

// Só o texto: formato e campos (o lar confere assim o "ola" que lhe chega repassado).
Apresentacao lerOla(std::string_view texto);
// O "ola" como chega de um agente: texto, bloqueio do endereço e credencial, esta só com
// leituras no banco.
Apresentacao apresentar(Banco &banco, Bloqueio &bloqueio, std::string_view texto,
                        const std::string &endereco);

} // namespace tavrel::servidor

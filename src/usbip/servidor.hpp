// Atendimento de uma conexão USB/IP: lista de aparelhos ou importação seguida do laço de
// pedidos.
#pragma once

#include "comum/agenda.hpp"
#include "comum/conexao.hpp"
#include "usbip/exportar.hpp"
#include "usbip/motor.hpp"
#include "usbip/registro.hpp"

namespace tavrel::usbip {

// Atende uma conexão até o fim da operação. Sem erro para uma lista atendida ou para uma
// importação cujo par fechou o fluxo de forma limpa. reg pode ser nulo. Quem chama fecha conn.
// As respostas do motor saem no fio da agenda, por semEspera (vazia: conn.Write); ver Sessao.
Erro ServirComRegistro(Conexao &conn, Agenda &agenda, Aparelho &ap, Registro *reg,
                       const Exportado &exp, Conexao::Escrita semEspera = {});

} // namespace tavrel::usbip

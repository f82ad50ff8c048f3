// O cliente HTTPS da atualização: o mesmo TLS do cliente fixado do programa (certificado do
// servidor conferido, TLS 1.3 com o digest da compilação), só https, corpo lido aos pedaços.
#pragma once

#include <memory>
#include <stop_token>

#include "atualizacao/cliente_get.hpp"
#include "comum/sincronia.hpp"

namespace tavrel::app {

// prazo vale para o pedido inteiro, do discar ao fim do corpo (0 = sem prazo); parar
// interrompe o que estiver esperando a rede.
std::unique_ptr<atualizacao::ClienteGet> clienteAtualizacao(Duracao prazo,
                                                            std::stop_token parar = {});

} // namespace tavrel::app

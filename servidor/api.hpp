// API HTTP do servidor (contas, diagnósticos, atualização), sem rede: pedido → resposta.
#pragma once

#include <cstdint>
#include <string>

#include "servidor/banco.hpp"
#include "servidor/bloqueio.hpp"
#include "servidor/opcoes.hpp"

namespace tavrel::servidor {

struct PedidoHTTP {
  std::string metodo;
  std::string alvo;
  std::string autorizacao; // cabeçalho Authorization
  std::string no;          // cabeçalho X-No
  std::string corpo;
  std::string endereco;
};

struct RespostaHTTP {
  int status = 200;
  std::string corpo;
  std::string tipo = "application/json";
  std::string arquivo; // quando não vazio, o corpo é este arquivo
};

class Api {
public:
  Api(Banco &banco, Bloqueio &bloqueio, const Opcoes &opcoes)
      : banco_(banco), bloqueio_(bloqueio), op_(opcoes) {}

  // Maior corpo aceito para o alvo (o resto recebe 413 antes de ser lido).
  std::size_t limiteCorpo(const std::string &alvo) const;
  // Pode demorar (scrypt, disco): roda fora da thread da rede.
  RespostaHTTP tratar(const PedidoHTTP &p);

private:
  RespostaHTTP entrar(const PedidoHTTP &p, bool cadastro);
  RespostaHTTP sair(const PedidoHTTP &p);
  RespostaHTTP diagnostico(const PedidoHTTP &p);
  RespostaHTTP atualizacao(const std::string &nome);

  Banco &banco_;
  Bloqueio &bloqueio_;
  const Opcoes &op_;
};

} // namespace tavrel::servidor

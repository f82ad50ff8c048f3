#include "servidor/banco.hpp"

#include "servidor/banco_sqlite.hpp"

namespace tavrel::servidor {

Resultado<std::unique_ptr<Banco>> Banco::abrir(const std::string &endereco) {
  // Um endereço com esquema (postgresql://...) é de um banco que este servidor ainda não tem;
  // sem esta recusa ele seria tomado por um caminho de arquivo e o erro não diria o motivo.
  if (endereco.find("://") != std::string::npos)
    return Erro("banco nao suportado: " + endereco.substr(0, endereco.find("://") + 3));
  return BancoSqlite::abrir(endereco);
}

} // namespace tavrel::servidor

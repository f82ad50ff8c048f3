#include "servidor/banco.hpp"

#include "servidor/banco_postgres.hpp"
#include "servidor/banco_sqlite.hpp"

namespace tavrel::servidor {

Resultado<std::unique_ptr<Banco>> Banco::abrir(const std::string &endereco) {
  const auto esquema = endereco.find("://");
  if (esquema == std::string::npos)
    return BancoSqlite::abrir(endereco);
  const auto nome = endereco.substr(0, esquema);
  if (nome == "postgresql" || nome == "postgres")
    return BancoPostgres::abrir(endereco);
  // Um endereço com outro esquema não vira caminho de arquivo: o erro diz o motivo.
  return Erro("banco nao suportado: " + nome + "://");
}

} // namespace tavrel::servidor

#include "servidor/banco.hpp"

#include <optional>

#include "servidor/banco_postgres.hpp"
#include "servidor/banco_sqlite.hpp"

namespace tavrel::servidor {

namespace {

// O esquema de um endereço (o que vem antes de "://"), ou nenhum para um caminho de arquivo.
std::optional<std::string> esquema(const std::string &endereco) {
  const auto fim = endereco.find("://");
  if (fim == std::string::npos)
    return std::nullopt;
  return endereco.substr(0, fim);
}

bool ehPostgres(const std::string &nome) { return nome == "postgresql" || nome == "postgres"; }

} // namespace

bool Banco::compartilhado(const std::string &endereco) {
  const auto nome = esquema(endereco);
  return nome && ehPostgres(*nome);
}

Resultado<std::unique_ptr<Banco>> Banco::abrir(const std::string &endereco) {
  const auto nome = esquema(endereco);
  if (!nome)
    return BancoSqlite::abrir(endereco);
  if (ehPostgres(*nome))
    return BancoPostgres::abrir(endereco);
  // Um endereço com outro esquema não vira caminho de arquivo: o erro diz o motivo.
  return Erro("banco nao suportado: " + *nome + "://");
}

} // namespace tavrel::servidor

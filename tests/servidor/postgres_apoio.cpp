/*
 * Creates and drops a throwaway PostgreSQL database for a test. Statements go through administrar,
 * which opens a fresh connection for each call and turns an error into a gtest failure plus false.
 * A non-empty endereco_ marks a database still to be dropped: the constructor sets it after CREATE
 * succeeds, and apagar clears it so the destructor does not drop twice.
 */
#include "postgres_apoio.hpp"

#include <cstdlib>
#include <memory>
#include <random>

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace tavrel::teste {

const char *const SemPostgres =
    "sem TAVREL_TESTE_POSTGRES: rode pelo ctest (fixture postgres) ou aponte-o para um "
    "PostgreSQL de teste (scripts/postgres-teste); o PostgreSQL esta instalado?";

std::string postgresDeTeste() {
  const char *e = std::getenv("TAVREL_TESTE_POSTGRES");
  // getenv gives null when the variable is unset, and a std::string must not be built from null.
  return e ? e : "";
}

BancoPostgresTeste::BancoPostgresTeste() {
  static const char *d = "0123456789abcdef";
  std::random_device r;
  nome_ = "tavrel_teste_";
  for (int i = 0; i < 16; ++i)
    nome_ += d[r() % 16];
  // O nome é nosso (letras e dígitos), não vem de fora: CREATE DATABASE não aceita parâmetro.
  if (!administrar("CREATE DATABASE " + nome_))
    return;
  // O mesmo endereço com outro banco: na consulta, dbname vale sobre o caminho.
  const auto base = postgresDeTeste();
  // A base without "?" gets "?dbname=...", one ending in "?a=b" gets "&dbname=...". Either way the
  // result holds a "?", so comPapelSoDeDados can append "&user=" directly.
  endereco_ = base + (base.find('?') == std::string::npos ? "?" : "&") + "dbname=" + nome_;
}

BancoPostgresTeste::~BancoPostgresTeste() {
  if (!endereco_.empty())
    apagar();
}

bool BancoPostgresTeste::administrar(const std::string &sql, const std::string &endereco) {
  // PQconnectdb hands back an object even when the connection fails, so PQfinish must run on the
  // error path too.
  std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(endereco.c_str()), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "postgres de teste: " << PQerrorMessage(c.get());
    return false;
  }
  std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), PQclear);
  const auto st = PQresultStatus(r.get());
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r.get());
    return false;
  }
  return true;
}

void BancoPostgresTeste::derrubarConexoes() {
  // The 5000 ms timeout makes the server wait for each backend to end.
  administrar("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = '" +
              nome_ + "' AND pid <> pg_backend_pid()");
}

void BancoPostgresTeste::apagar() {
  // The database goes first: PostgreSQL refuses to drop a role that still holds grants in it.
  if (administrar("DROP DATABASE IF EXISTS " + nome_ + " WITH (FORCE)") &&
      administrar("DROP ROLE IF EXISTS " + nome_ + "_dados"))
    endereco_.clear();
}

std::string BancoPostgresTeste::comPapelSoDeDados() {
  const auto papel = nome_ + "_dados";
  // Roles belong to the whole server, but table grants must run inside this database, hence
  // endereco_ on the second call only.
  if (!administrar("CREATE ROLE " + papel + " LOGIN") ||
      !administrar("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO " +
                       papel + "; GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO " + papel,
                   endereco_))
    return "";
  return endereco_ + "&user=" + papel;
}

} // namespace tavrel::teste

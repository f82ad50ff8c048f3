// Bancos vazios no PostgreSQL de teste que scripts/postgres-teste sobe (a fixture do CTest
// passa o endereço em TAVREL_TESTE_POSTGRES).
#pragma once

#include <string>

namespace tavrel::teste {

// Endereço do PostgreSQL de teste; vazio quando não há.
std::string postgresDeTeste();
// Motivo de pular um teste que precisa dele.
extern const char *const SemPostgres;

// Um banco (CREATE DATABASE) novo e vazio só deste teste, apagado no destruidor.
class BancoPostgresTeste {
public:
  BancoPostgresTeste(); // sem sucesso, endereco() fica vazio e o teste já falhou
  ~BancoPostgresTeste();
  BancoPostgresTeste(const BancoPostgresTeste &) = delete;
  BancoPostgresTeste &operator=(const BancoPostgresTeste &) = delete;

  const std::string &endereco() const { return endereco_; }
  // Derruba, do lado do servidor, as conexões abertas neste banco (como num reinício dele).
  void derrubarConexoes();
  // Apaga o banco (o banco some do ar para quem o usava).
  void apagar();
  // Endereço deste banco com um papel novo que só lê e escreve nas tabelas que já existem.
  std::string comPapelSoDeDados();

private:
  bool administrar(const std::string &sql, const std::string &endereco = postgresDeTeste());
  std::string nome_, endereco_;
};

} // namespace tavrel::teste

// Armazenamento do servidor em SQLite: contas, tokens, PCs, períodos pagos e sessões.
// Só comandos preparados com valores ligados; cada operação é atômica e segura entre threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "comum/erro.hpp"

struct sqlite3;

namespace tavrel::servidor {

struct Conta {
  std::int64_t id = 0;
  std::string email;
  std::string senha;  // hash scrypt
  std::string codigo; // forma canônica, sem hífen
  bool cobra = true;
  std::int64_t conexoes = 0;
  std::int64_t aparelhos = 0;
  std::string plano;
  std::int64_t segundos = 3600;
};

struct NoGuardado {
  std::int64_t conta = 0;
  std::string id, nome, papel, modo;
  std::int64_t ultimoContato = 0;          // ns desde 1970; 0 = nunca
  std::optional<std::string> dispositivos; // JSON da lista, ausente se nunca informada
};

struct PeriodoGuardado {
  std::int64_t conta = 0;
  std::string no, dispositivo;
  std::int64_t pagoAte = 0; // ns desde 1970
};

struct SessaoGuardada {
  std::string id;
  std::int64_t conta = 0;
  std::string tecnico, tecnicoNome, no, dispositivo;
  std::int64_t pagoAte = 0; // 0: conta sem cobrança
  std::int64_t renovacoes = 0;
  bool pedeConfirmacao = false;
  bool naoRenova = false;
};

class Banco {
public:
  static Resultado<std::unique_ptr<Banco>> abrir(const std::string &caminho);
  ~Banco();
  Banco(const Banco &) = delete;
  Banco &operator=(const Banco &) = delete;

  // Contas.
  Resultado<std::int64_t> criarConta(const Conta &c);
  std::optional<Conta> conta(std::int64_t id);
  std::optional<Conta> contaPorEmail(const std::string &email);
  std::optional<Conta> contaPorCodigo(const std::string &codigo);
  std::vector<Conta> contas();
  bool trocarSenha(const std::string &email, const std::string &hash);
  bool somarConexoes(const std::string &email, std::int64_t n);
  bool definirPlano(const std::string &email, const std::string &plano, std::int64_t aparelhos,
                    std::int64_t segundos, bool cobra);
  bool definirCodigo(std::int64_t conta, const std::string &codigo);
  // Gasta uma conexão se houver saldo (atômico, também contra a administração em paralelo).
  bool gastarConexao(std::int64_t conta);

  // Tokens guardados pelo resumo. `no` vazio: token de login; senão, acesso de um cliente.
  void criarToken(const std::string &hash, std::int64_t conta, const std::string &no);
  std::optional<std::int64_t> tokenLogin(const std::string &hash);
  std::optional<std::int64_t> tokenCliente(const std::string &hash, const std::string &no);
  std::optional<std::int64_t> contaDoToken(const std::string &hash);
  bool revogarToken(const std::string &hash);
  void revogarTokensCliente(std::int64_t conta, const std::string &no);

  // PCs.
  std::vector<NoGuardado> nos(std::optional<std::int64_t> conta);
  void gravarNo(const NoGuardado &n);
  void apagarNo(std::int64_t conta, const std::string &id);

  // Períodos pagos por aparelho e sessões de aparelho.
  std::vector<PeriodoGuardado> periodos(std::int64_t conta);
  void gravarPeriodo(const PeriodoGuardado &p);
  std::vector<SessaoGuardada> sessoes();
  void gravarSessao(const SessaoGuardada &s);
  void apagarSessao(const std::string &id);

private:
  explicit Banco(sqlite3 *db) : db_(db) {}
  std::mutex mu_;
  sqlite3 *db_;
};

} // namespace tavrel::servidor

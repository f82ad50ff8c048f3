// O banco em SQLite: o padrão embutido, um arquivo só. Comandos preparados com valores
// ligados; as operações de várias escritas rodam numa transação que já toma a trava de
// escrita do arquivo, de modo que outro processo no mesmo arquivo espera a vez.
#pragma once

#include <mutex>

#include "servidor/banco.hpp"

// A forward declaration is enough, since the class holds just a pointer; files that include this
// header don't pull in the SQLite one.
struct sqlite3;

namespace tavrel::servidor {

class BancoSqlite final : public Banco {
public:
  // The way to get an instance, because the constructor is private and stores the handle it is
  // given without a check. A database that can't be opened comes back as an error in the
  // Resultado, not as a half-built object.
  static Resultado<std::unique_ptr<Banco>> abrir(const std::string &caminho);
  ~BancoSqlite() override;
  // A copy would leave two objects holding the same raw db_ pointer, so copying is ruled out.
  BancoSqlite(const BancoSqlite &) = delete;
  BancoSqlite &operator=(const BancoSqlite &) = delete;

  Resultado<std::int64_t> criarConta(const Conta &c) override;
  std::optional<Conta> conta(std::int64_t id) override;
  std::optional<Conta> contaPorEmail(const std::string &email) override;
  std::optional<Conta> contaPorCodigo(const std::string &codigo) override;
  std::vector<Conta> contas() override;
  bool trocarSenha(const std::string &email, const std::string &hash) override;
  bool somarConexoes(const std::string &email, std::int64_t n) override;
  bool definirPlano(const std::string &email, const std::string &plano, std::int64_t aparelhos,
                    std::int64_t segundos, bool cobra) override;
  // Central::novoCodigo takes false as "code not stored" and tries again with a fresh one, up to
  // five times.
  bool definirCodigo(std::int64_t conta, const std::string &codigo) override;

  void criarToken(const std::string &hash, std::int64_t conta, const std::string &no) override;
  std::optional<std::int64_t> tokenLogin(const std::string &hash) override;
  std::optional<std::int64_t> tokenCliente(const std::string &hash, const std::string &no) override;
  bool revogarToken(const std::string &hash) override;
  void revogarTokensCliente(std::int64_t conta, const std::string &no) override;

  std::vector<NoGuardado> nos(std::optional<std::int64_t> conta) override;
  void gravarNo(const NoGuardado &n) override;
  void apagarNo(std::int64_t conta, const std::string &id) override;

  std::vector<PeriodoGuardado> periodos(std::int64_t conta) override;

  std::vector<SessaoGuardada> sessoes() override;
  std::vector<SessaoGuardada> sessoesDaConta(std::int64_t conta) override;
  std::optional<SessaoGuardada> sessao(const std::string &id) override;
  // `s` goes in and comes out: Central fills in the id, the two PCs and the device, then reads
  // s.pagoAte back when the answer is Gastou. periodoNs is in nanoseconds and is 0 for an account
  // that isn't charged; 3600 seconds arrive as 3,600,000,000,000.
  Abertura abrirSessao(SessaoGuardada &s, std::int64_t agora, std::int64_t periodoNs) override;
  // `s` carries the new values and pagoAteVisto the paid-until time the caller last saw. Central
  // answers Mudou by reading the session again, so the old value must come from before the change,
  // not from `s`.
  Renovacao renovarSessao(const SessaoGuardada &s, std::int64_t pagoAteVisto) override;
  void definirNaoRenova(const std::string &id, bool naoRenova) override;
  void deixarDeCobrar(const std::string &id) override;
  void apagarSessao(const std::string &id) override;

  std::optional<std::string> reivindicarLar(std::int64_t conta, const std::string &instancia,
                                            std::int64_t agora, std::int64_t ate) override;
  std::optional<Lares> renovarLares(const std::string &instancia, std::int64_t agora,
                                    std::int64_t ate) override;
  void liberarLares(const std::string &instancia) override;

private:
  explicit BancoSqlite(sqlite3 *db) : db_(db) {}
  std::mutex mu_;
  sqlite3 *db_;
};

} // namespace tavrel::servidor

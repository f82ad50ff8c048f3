/*
 * Keeps accounts, tokens, PCs, paid periods, sessions and instance leases in one SQLite file. The
 * methods share a single connection, so each one first takes mu_; that keeps threads apart, while
 * Transacao keeps other processes from writing between a decision and its update. Statements go
 * through Cmd, which prepares, binds in order, steps and finalizes, and remembers whether the run
 * ended cleanly. Methods that touch several tables return early on any failure and let the
 * Transacao destructor roll back.
 */
#include "servidor/banco_sqlite.hpp"

#include <chrono>
#include <memory>

#include <sqlite3.h>

#include "comum/hora.hpp"
#include "comum/log.hpp"

namespace tavrel::servidor {

namespace {

// Runs on every open, so each CREATE must tolerate an existing table. foreign_keys is a
// per-connection setting and the ON DELETE CASCADE clauses do nothing without it. A lease is split
// in two: lares says which instance holds an account, instancias holds that instance's deadline,
// so one row update extends all of its accounts.
const char *Esquema = R"(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS contas(
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  senha TEXT NOT NULL,
  codigo TEXT NOT NULL UNIQUE,
  cobra INTEGER NOT NULL DEFAULT 1,
  conexoes INTEGER NOT NULL DEFAULT 0,
  aparelhos INTEGER NOT NULL DEFAULT 0,
  plano TEXT NOT NULL DEFAULT '',
  segundos INTEGER NOT NULL DEFAULT 3600,
  criada INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  hash TEXT PRIMARY KEY,
  conta INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  no TEXT NOT NULL DEFAULT '',
  criado INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS nos(
  conta INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  nome TEXT NOT NULL,
  papel TEXT NOT NULL,
  modo TEXT NOT NULL,
  ultimo_contato INTEGER NOT NULL,
  dispositivos TEXT,
  PRIMARY KEY(conta, id));
CREATE TABLE IF NOT EXISTS periodos(
  conta INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  no TEXT NOT NULL,
  dispositivo TEXT NOT NULL,
  pago_ate INTEGER NOT NULL,
  PRIMARY KEY(conta, no, dispositivo));
CREATE TABLE IF NOT EXISTS sessoes(
  id TEXT PRIMARY KEY,
  conta INTEGER NOT NULL REFERENCES contas(id) ON DELETE CASCADE,
  tecnico TEXT NOT NULL,
  tecnico_nome TEXT NOT NULL,
  no TEXT NOT NULL,
  dispositivo TEXT NOT NULL,
  pago_ate INTEGER NOT NULL,
  renovacoes INTEGER NOT NULL,
  pede_confirmacao INTEGER NOT NULL,
  nao_renova INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS instancias(
  id TEXT PRIMARY KEY,
  ate INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS lares(
  conta INTEGER PRIMARY KEY REFERENCES contas(id) ON DELETE CASCADE,
  instancia TEXT NOT NULL);
)";

// Um comando preparado; valores só entram por bind, nunca no texto do SQL.
class Cmd {
public:
  // If preparation fails, st_ stays null and rc_ records the error. Later binds then have no
  // effect, linha() gives false and ok() gives false, so callers need no separate check after
  // construction.
  Cmd(sqlite3 *db, const char *sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) {
      logf("sqlite: {} ({})", sqlite3_errmsg(db), sql);
      rc_ = SQLITE_ERROR;
    }
  }
  ~Cmd() { sqlite3_finalize(st_); }
  Cmd &operator()(const std::string &v) {
    // Each call fills the next placeholder, so the chain must follow the order of the question
    // marks; SQLite numbers them from 1, hence the pre-increment. SQLITE_TRANSIENT makes SQLite
    // copy the bytes, so a temporary string may be passed.
    sqlite3_bind_text(st_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Cmd &operator()(std::int64_t v) {
    sqlite3_bind_int64(st_, ++n_, v);
    return *this;
  }
  Cmd &operator()(const std::optional<std::string> &v) {
    if (v)
      return (*this)(*v);
    // A missing value still uses up a placeholder; skipping it would shift every later bind.
    sqlite3_bind_null(st_, ++n_);
    return *this;
  }
  // true enquanto há linha.
  bool linha() {
    // Do not call again after it has returned false: stepping a finished statement restarts it,
    // which would repeat a write.
    if (!st_)
      return false;
    int r = sqlite3_step(st_);
    if (r == SQLITE_ROW)
      return true;
    if (r != SQLITE_DONE)
      logf("sqlite: {}", sqlite3_errmsg(db_));
    rc_ = r;
    return false;
  }
  // Executa até o fim; true quando terminou sem erro.
  bool executar() {
    while (linha()) {
    }
    return ok();
  }
  // Depois de linha() dar false: true quando foi o fim das linhas, não um erro.
  bool ok() const { return rc_ == SQLITE_DONE; }
  // The count belongs to the connection's latest completed write, so read it while still holding
  // mu_ and before running another statement. An UPDATE counts matched rows even when the values
  // stay the same.
  int mudou() const { return sqlite3_changes(db_); }
  std::int64_t i(int c) { return sqlite3_column_int64(st_, c); }
  std::string t(int c) {
    // The text must be fetched before its byte count, so that the count refers to the UTF-8 form.
    // NULL comes back as an empty string; use nulo() where the difference matters. Columns count
    // from 0, unlike binds.
    auto p = reinterpret_cast<const char *>(sqlite3_column_text(st_, c));
    return p ? std::string(p, sqlite3_column_bytes(st_, c)) : std::string();
  }
  bool nulo(int c) { return sqlite3_column_type(st_, c) == SQLITE_NULL; }

private:
  sqlite3 *db_;
  sqlite3_stmt *st_ = nullptr;
  int n_ = 0;
  // Starts as SQLITE_DONE, so ok() says nothing until linha() has returned false.
  int rc_ = SQLITE_DONE;
};

// lerConta reads these columns by position, so a change to the list or its order must be made in
// both. The trailing space lets callers append WHERE or ORDER BY directly.
const char *ColunasConta =
    "SELECT id, email, senha, codigo, cobra, conexoes, aparelhos, plano, segundos FROM contas ";

Conta lerConta(Cmd &c) {
  Conta r;
  r.id = c.i(0);
  r.email = c.t(1);
  r.senha = c.t(2);
  r.codigo = c.t(3);
  r.cobra = c.i(4) != 0;
  r.conexoes = c.i(5);
  r.aparelhos = c.i(6);
  r.plano = c.t(7);
  r.segundos = c.i(8);
  return r;
}

// A conta cuja coluna (id, email ou codigo, nunca texto de fora) tem o valor dado.
template <class T> std::optional<Conta> contaOnde(sqlite3 *db, const char *coluna, const T &valor) {
  // coluna is pasted into the SQL because a column name cannot be bound; the value itself goes
  // through a placeholder.
  Cmd c(db, (std::string(ColunasConta) + "WHERE " + coluna + " = ?").c_str());
  c(valor);
  if (c.linha())
    return lerConta(c);
  return std::nullopt;
}

// The order is tied to the indexes in lerSessao.
const char *ColunasSessao = "SELECT id, conta, tecnico, tecnico_nome, no, dispositivo, pago_ate, "
                            "renovacoes, pede_confirmacao, nao_renova FROM sessoes ";

SessaoGuardada lerSessao(Cmd &c) {
  SessaoGuardada s;
  s.id = c.t(0);
  s.conta = c.i(1);
  s.tecnico = c.t(2);
  s.tecnicoNome = c.t(3);
  s.no = c.t(4);
  s.dispositivo = c.t(5);
  s.pagoAte = c.i(6);
  s.renovacoes = c.i(7);
  s.pedeConfirmacao = c.i(8) != 0;
  s.naoRenova = c.i(9) != 0;
  return s;
}

// BEGIN IMMEDIATE toma a trava de escrita já no começo: o que a transação lê para decidir
// (saldo, período, sessão) não muda por outro processo antes de ela gravar. Sem confirmar,
// desfaz tudo.
class Transacao {
public:
  // db_ must stay declared before aberta_: members are initialized in declaration order, and exec
  // uses db_ to compute aberta_.
  explicit Transacao(sqlite3 *db) : db_(db), aberta_(exec("BEGIN IMMEDIATE")) {}
  ~Transacao() {
    if (aberta_)
      exec("ROLLBACK");
  }
  explicit operator bool() const { return aberta_; }
  bool confirmar() {
    // A failed COMMIT leaves aberta_ true, so the destructor still rolls back and the connection
    // is not left inside a transaction.
    aberta_ = !exec("COMMIT");
    return !aberta_;
  }

private:
  bool exec(const char *sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
      return true;
    logf("sqlite: {} ({})", sqlite3_errmsg(db_), sql);
    return false;
  }
  sqlite3 *db_;
  bool aberta_;
};

enum class Gasto { Feito, SemSaldo, Falha };

// Dentro de uma transação: gasta uma conexão e marca o aparelho da sessão pago até s.pagoAte.
Gasto gastar(sqlite3 *db, const SessaoGuardada &s) {
  // The test and the decrement are one statement, so the balance cannot drop below zero. With 1
  // left, one row changes and the balance becomes 0; with 0 left, no row matches and the result is
  // SemSaldo, as it also is for an unknown account.
  Cmd g(db, "UPDATE contas SET conexoes = conexoes - 1 WHERE id = ? AND conexoes > 0");
  if (!g(s.conta).executar())
    return Gasto::Falha;
  if (g.mudou() != 1)
    return Gasto::SemSaldo;
  // REPLACE because the device may already have a row, either expired or being extended by a
  // renewal. s.pagoAte must hold the new end before gastar is called.
  Cmd p(db, "INSERT OR REPLACE INTO periodos(conta, no, dispositivo, pago_ate) VALUES(?,?,?,?)");
  return p(s.conta)(s.no)(s.dispositivo)(s.pagoAte).executar() ? Gasto::Feito : Gasto::Falha;
}

// Dentro de uma transação: a instância segue viva até `ate`.
bool marcarPrazo(sqlite3 *db, const std::string &instancia, std::int64_t ate) {
  // Stores ate as given, even when it is earlier than the deadline already there.
  return Cmd(db, "INSERT INTO instancias(id, ate) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET "
                 "ate = excluded.ate")(instancia)(ate)
      .executar();
}

} // namespace

Resultado<std::unique_ptr<Banco>> BancoSqlite::abrir(const std::string &caminho) {
  sqlite3 *db = nullptr;
  int r =
      sqlite3_open_v2(caminho.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (r != SQLITE_OK) {
    // A failed open may still return a handle. Its message has to be copied before the close, and
    // the handle must be closed all the same.
    std::string t = db ? sqlite3_errmsg(db) : "sem memoria";
    sqlite3_close(db);
    return Erro("banco " + caminho + ": " + t);
  }
  // Waits up to 5 seconds for a lock held by another process instead of failing at once. It is set
  // before the schema runs so that those statements wait too.
  sqlite3_busy_timeout(db, 5000);
  char *msg = nullptr;
  if (sqlite3_exec(db, Esquema, nullptr, nullptr, &msg) != SQLITE_OK) {
    // SQLite owns msg, so the text is copied before the buffer is freed.
    std::string t = msg ? msg : "erro";
    sqlite3_free(msg);
    sqlite3_close(db);
    return Erro("banco " + caminho + ": " + t);
  }
  return std::unique_ptr<Banco>(new BancoSqlite(db));
}

// sqlite3_close refuses while statements are still open; the Cmd objects here are locals of each
// method and finalize themselves.
BancoSqlite::~BancoSqlite() { sqlite3_close(db_); }

// Uniqueness of email and codigo is left to the table constraints: a duplicate of either makes the
// insert fail and comes back as an Erro.
Resultado<std::int64_t> BancoSqlite::criarConta(const Conta &c) {
  std::lock_guard l(mu_);
  Cmd cmd(db_, "INSERT INTO contas(email, senha, codigo, cobra, conexoes, aparelhos, plano, "
               "segundos, criada) VALUES(?,?,?,?,?,?,?,?,?)");
  cmd(c.email)(c.senha)(c.codigo)(std::int64_t{c.cobra})(c.conexoes)(c.aparelhos)(c.plano)(
      c.segundos)(agoraNs());
  if (!cmd.executar())
    return Erro("conta ja existe: " + c.email);
  // id is an INTEGER PRIMARY KEY and therefore the rowid. The value is per connection, so it must
  // be read before mu_ is released.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

std::optional<Conta> BancoSqlite::conta(std::int64_t id) {
  std::lock_guard l(mu_);
  return contaOnde(db_, "id", id);
}

std::optional<Conta> BancoSqlite::contaPorEmail(const std::string &email) {
  std::lock_guard l(mu_);
  return contaOnde(db_, "email", email);
}

std::optional<Conta> BancoSqlite::contaPorCodigo(const std::string &codigo) {
  std::lock_guard l(mu_);
  return contaOnde(db_, "codigo", codigo);
}

std::vector<Conta> BancoSqlite::contas() {
  std::lock_guard l(mu_);
  Cmd c(db_, (std::string(ColunasConta) + "ORDER BY id").c_str());
  std::vector<Conta> r;
  while (c.linha())
    r.push_back(lerConta(c));
  return r;
}

bool BancoSqlite::trocarSenha(const std::string &email, const std::string &hash) {
  std::lock_guard l(mu_);
  Cmd c(db_, "UPDATE contas SET senha = ? WHERE email = ?");
  c(hash)(email);
  // An e-mail with no account runs without error but changes no row, so the count is what turns it
  // into false.
  return c.executar() && c.mudou() == 1;
}

bool BancoSqlite::somarConexoes(const std::string &email, std::int64_t n) {
  std::lock_guard l(mu_);
  // The two-argument MAX clamps the result: a balance of 3 with n = -5 becomes 0, and the call
  // still returns true because the row matched.
  Cmd c(db_, "UPDATE contas SET conexoes = MAX(0, conexoes + ?) WHERE email = ?");
  c(n)(email);
  return c.executar() && c.mudou() == 1;
}

bool BancoSqlite::definirPlano(const std::string &email, const std::string &plano,
                               std::int64_t aparelhos, std::int64_t segundos, bool cobra) {
  std::lock_guard l(mu_);
  Cmd c(db_, "UPDATE contas SET plano = ?, aparelhos = ?, segundos = ?, cobra = ? WHERE email = ?");
  c(plano)(aparelhos)(segundos)(std::int64_t{cobra})(email);
  return c.executar() && c.mudou() == 1;
}

bool BancoSqlite::definirCodigo(std::int64_t conta, const std::string &codigo) {
  std::lock_guard l(mu_);
  Cmd c(db_, "UPDATE contas SET codigo = ? WHERE id = ?");
  c(codigo)(conta);
  // A code that another account holds breaks the UNIQUE constraint, so executar() fails and the
  // old code stays.
  return c.executar() && c.mudou() == 1;
}

void BancoSqlite::criarToken(const std::string &hash, std::int64_t conta, const std::string &no) {
  std::lock_guard l(mu_);
  Cmd c(db_, "INSERT OR REPLACE INTO tokens(hash, conta, no, criado) VALUES(?,?,?,?)");
  c(hash)(conta)(no)(agoraNs()).executar();
}

std::optional<std::int64_t> BancoSqlite::tokenLogin(const std::string &hash) {
  std::lock_guard l(mu_);
  // The empty no keeps a client's access token from being accepted as a login.
  Cmd c(db_, "SELECT conta FROM tokens WHERE hash = ? AND no = ''");
  c(hash);
  if (c.linha())
    return c.i(0);
  return std::nullopt;
}

std::optional<std::int64_t> BancoSqlite::tokenCliente(const std::string &hash,
                                                      const std::string &no) {
  std::lock_guard l(mu_);
  // The last condition matters when the caller passes an empty no: without it, a login token would
  // match here.
  Cmd c(db_, "SELECT conta FROM tokens WHERE hash = ? AND no = ? AND no <> ''");
  c(hash)(no);
  if (c.linha())
    return c.i(0);
  return std::nullopt;
}

bool BancoSqlite::revogarToken(const std::string &hash) {
  std::lock_guard l(mu_);
  // Deletes by digest alone, so it works for login and client tokens alike.
  Cmd c(db_, "DELETE FROM tokens WHERE hash = ?");
  c(hash);
  return c.executar() && c.mudou() == 1;
}

void BancoSqlite::revogarTokensCliente(std::int64_t conta, const std::string &no) {
  std::lock_guard l(mu_);
  Cmd c(db_, "DELETE FROM tokens WHERE conta = ? AND no = ?");
  c(conta)(no).executar();
}

std::vector<NoGuardado> BancoSqlite::nos(std::optional<std::int64_t> conta) {
  std::lock_guard l(mu_);
  const char *base = "SELECT conta, id, nome, papel, modo, ultimo_contato, dispositivos FROM nos ";
  // rowid order is first-insertion order, because gravarNo updates existing rows in place.
  Cmd c(db_,
        (std::string(base) + (conta ? "WHERE conta = ? ORDER BY rowid" : "ORDER BY conta, rowid"))
            .c_str());
  // Only the first form of the query has a placeholder to fill.
  if (conta)
    c(*conta);
  std::vector<NoGuardado> r;
  while (c.linha()) {
    NoGuardado n;
    n.conta = c.i(0);
    n.id = c.t(1);
    n.nome = c.t(2);
    n.papel = c.t(3);
    n.modo = c.t(4);
    n.ultimoContato = c.i(5);
    // Keeps a list that was never reported (NULL) distinct from one stored as text.
    if (!c.nulo(6))
      n.dispositivos = c.t(6);
    r.push_back(std::move(n));
  }
  return r;
}

void BancoSqlite::gravarNo(const NoGuardado &n) {
  std::lock_guard l(mu_);
  // An upsert rather than INSERT OR REPLACE: a replace deletes and reinserts the row, giving it a
  // new rowid and moving the PC to the end of the list in nos().
  Cmd c(db_, "INSERT INTO nos(conta, id, nome, papel, modo, ultimo_contato, dispositivos) "
             "VALUES(?,?,?,?,?,?,?) ON CONFLICT(conta, id) DO UPDATE SET nome = excluded.nome, "
             "papel = excluded.papel, modo = excluded.modo, ultimo_contato = "
             "excluded.ultimo_contato, dispositivos = excluded.dispositivos");
  c(n.conta)(n.id)(n.nome)(n.papel)(n.modo)(n.ultimoContato)(n.dispositivos).executar();
}

void BancoSqlite::apagarNo(std::int64_t conta, const std::string &id) {
  std::lock_guard l(mu_);
  Transacao t(db_);
  // Both deletes commit together or not at all; if either fails, confirmar() is skipped and the
  // destructor rolls back.
  if (t && Cmd(db_, "DELETE FROM nos WHERE conta = ? AND id = ?")(conta)(id).executar() &&
      Cmd(db_, "DELETE FROM periodos WHERE conta = ? AND no = ?")(conta)(id).executar())
    t.confirmar();
}

std::vector<PeriodoGuardado> BancoSqlite::periodos(std::int64_t conta) {
  std::lock_guard l(mu_);
  // Expired periods are returned too; comparing pagoAte with the current time is up to the caller.
  Cmd c(db_, "SELECT no, dispositivo, pago_ate FROM periodos WHERE conta = ?");
  c(conta);
  std::vector<PeriodoGuardado> r;
  while (c.linha())
    r.push_back({conta, c.t(0), c.t(1), c.i(2)});
  return r;
}

std::vector<SessaoGuardada> BancoSqlite::sessoes() {
  std::lock_guard l(mu_);
  Cmd c(db_, (std::string(ColunasSessao) + "ORDER BY rowid").c_str());
  std::vector<SessaoGuardada> r;
  while (c.linha())
    r.push_back(lerSessao(c));
  return r;
}

std::vector<SessaoGuardada> BancoSqlite::sessoesDaConta(std::int64_t conta) {
  std::lock_guard l(mu_);
  Cmd c(db_, (std::string(ColunasSessao) + "WHERE conta = ? ORDER BY rowid").c_str());
  c(conta);
  std::vector<SessaoGuardada> r;
  while (c.linha())
    r.push_back(lerSessao(c));
  return r;
}

std::optional<SessaoGuardada> BancoSqlite::sessao(const std::string &id) {
  std::lock_guard l(mu_);
  Cmd c(db_, (std::string(ColunasSessao) + "WHERE id = ?").c_str());
  c(id);
  if (c.linha())
    return lerSessao(c);
  return std::nullopt;
}

// Checks in order that the device is free, whether it is still paid for, and if not, charges; only
// then is the session inserted. With agora 1000 and periodoNs 500, a stored pago_ate of 1200 is
// reused at no cost, while one of 1000 has expired, so a connection is spent and the new end is
// 1500. s.pagoAte may have been changed even when the result is a failure.
Abertura BancoSqlite::abrirSessao(SessaoGuardada &s, std::int64_t agora, std::int64_t periodoNs) {
  std::lock_guard l(mu_);
  // Declared after the lock so that it is destroyed first: the rollback happens while mu_ is still
  // held. The transaction belongs to the shared connection, so another thread's statements would
  // otherwise land inside it.
  Transacao t(db_);
  if (!t)
    return Abertura::Falha;
  // As leituras ficam em blocos: nenhum comando segue aberto até o COMMIT.
  {
    Cmd uso(db_, "SELECT 1 FROM sessoes WHERE conta = ? AND no = ? AND dispositivo = ?");
    if (uso(s.conta)(s.no)(s.dispositivo).linha())
      return Abertura::EmUso;
    // No row can mean a free device or a read error; ok() tells them apart.
    if (!uso.ok())
      return Abertura::Falha;
  }
  // Discards whatever the caller left there. From here on, 0 means that no paid period was found,
  // which the charging test below relies on.
  s.pagoAte = 0;
  if (periodoNs > 0) {
    Cmd p(db_, "SELECT pago_ate FROM periodos WHERE conta = ? AND no = ? AND dispositivo = ? "
               "AND pago_ate > ?");
    if (p(s.conta)(s.no)(s.dispositivo)(agora).linha())
      s.pagoAte = p.i(0);
    else if (!p.ok())
      return Abertura::Falha;
  }
  auto r = Abertura::Aberta;
  if (periodoNs > 0 && s.pagoAte == 0) {
    s.pagoAte = agora + periodoNs;
    switch (gastar(db_, s)) {
    case Gasto::Feito:
      r = Abertura::Gastou;
      break;
    case Gasto::SemSaldo:
      // Returning without confirmar() rolls back.
      return Abertura::SemSaldo;
    case Gasto::Falha:
      return Abertura::Falha;
    }
  }
  Cmd c(db_, "INSERT INTO sessoes(id, conta, tecnico, tecnico_nome, no, dispositivo, pago_ate, "
             "renovacoes, pede_confirmacao, nao_renova) VALUES(?,?,?,?,?,?,?,?,?,?)");
  c(s.id)(s.conta)(s.tecnico)(s.tecnicoNome)(s.no)(s.dispositivo)(s.pagoAte)(s.renovacoes)(
      std::int64_t{s.pedeConfirmacao})(std::int64_t{s.naoRenova});
  // The charge becomes permanent only here, with the session row, so a failed insert also gives
  // the connection back.
  if (!c.executar() || !t.confirmar())
    return Abertura::Falha;
  return r;
}

Renovacao BancoSqlite::renovarSessao(const SessaoGuardada &s, std::int64_t pagoAteVisto) {
  std::lock_guard l(mu_);
  Transacao t(db_);
  if (!t)
    return Renovacao::Falha;
  {
    // pagoAteVisto acts as a version check. If two callers both saw 100 and the first renews to
    // 200, the second finds no row with 100 and gets Mudou without being charged.
    Cmd v(db_, "SELECT 1 FROM sessoes WHERE id = ? AND pago_ate = ?");
    if (!v(s.id)(pagoAteVisto).linha())
      return v.ok() ? Renovacao::Mudou : Renovacao::Falha;
  }
  // s already carries the new end, so the device's period and the session row below receive the
  // same value.
  switch (gastar(db_, s)) {
  case Gasto::Feito:
    break;
  case Gasto::SemSaldo:
    return Renovacao::SemSaldo;
  case Gasto::Falha:
    return Renovacao::Falha;
  }
  Cmd c(db_, "UPDATE sessoes SET pago_ate = ?, renovacoes = ?, pede_confirmacao = ?, "
             "nao_renova = ? WHERE id = ?");
  c(s.pagoAte)(s.renovacoes)(std::int64_t{s.pedeConfirmacao})(std::int64_t{s.naoRenova})(s.id);
  if (!c.executar() || !t.confirmar())
    return Renovacao::Falha;
  return Renovacao::Feita;
}

void BancoSqlite::definirNaoRenova(const std::string &id, bool naoRenova) {
  std::lock_guard l(mu_);
  Cmd(db_, "UPDATE sessoes SET nao_renova = ? WHERE id = ?")(std::int64_t{naoRenova})(id)
      .executar();
}

void BancoSqlite::deixarDeCobrar(const std::string &id) {
  std::lock_guard l(mu_);
  // 0 is the mark of a session without charging. The device's row in periodos is left as it was.
  Cmd(db_, "UPDATE sessoes SET pago_ate = 0 WHERE id = ?")(id).executar();
}

void BancoSqlite::apagarSessao(const std::string &id) {
  std::lock_guard l(mu_);
  Cmd(db_, "DELETE FROM sessoes WHERE id = ?")(id).executar();
}

std::optional<std::string> BancoSqlite::reivindicarLar(std::int64_t conta,
                                                       const std::string &instancia,
                                                       std::int64_t agora, std::int64_t ate) {
  std::lock_guard l(mu_);
  Transacao t(db_);
  // The caller's own deadline is extended before the lookup. With ate later than agora, an
  // instance that already holds the account finds itself below and keeps it, even if its old
  // deadline had passed.
  if (!t || !marcarPrazo(db_, instancia, ate))
    return std::nullopt;
  {
    // Lar sem linha em instancias é de uma instância que já venceu e foi limpa.
    Cmd c(db_, "SELECT l.instancia FROM lares l JOIN instancias i ON i.id = l.instancia "
               "WHERE l.conta = ? AND i.ate > ?");
    if (c(conta)(agora).linha()) {
      std::string lar = c.t(0);
      // The commit is needed even when another instance holds the account, because the caller's
      // new deadline was written in this transaction.
      if (!t.confirmar())
        return std::nullopt;
      return lar;
    }
    if (!c.ok())
      return std::nullopt;
  }
  // Reached only when no holder has a deadline after agora; REPLACE overwrites the row a lapsed
  // holder may have left.
  Cmd c(db_, "INSERT OR REPLACE INTO lares(conta, instancia) VALUES(?,?)");
  if (!c(conta)(instancia).executar() || !t.confirmar())
    return std::nullopt;
  return instancia;
}

std::optional<Lares> BancoSqlite::renovarLares(const std::string &instancia, std::int64_t agora,
                                               std::int64_t ate) {
  std::lock_guard l(mu_);
  Transacao t(db_);
  // The order matters. The caller's deadline is renewed first so that the purge does not remove
  // it, given ate later than agora. After the purge, a row in instancias means a live instance, so
  // the NOT EXISTS needs no time test. Accounts with a session and no live holder then go to the
  // caller, and ON CONFLICT takes over rows left by purged instances.
  if (!t || !marcarPrazo(db_, instancia, ate) ||
      !Cmd(db_, "DELETE FROM instancias WHERE ate <= ?")(agora).executar() ||
      !Cmd(db_, "INSERT INTO lares(conta, instancia) SELECT DISTINCT s.conta, ? FROM sessoes s "
                "WHERE NOT EXISTS (SELECT 1 FROM lares l JOIN instancias i ON i.id = l.instancia "
                "WHERE l.conta = s.conta) ON CONFLICT(conta) DO UPDATE SET instancia = "
                "excluded.instancia")(instancia)
           .executar())
    return std::nullopt;
  Lares r;
  {
    // Includes accounts held from before as well as those just taken, whether or not they have
    // sessions.
    Cmd c(db_, "SELECT conta FROM lares WHERE instancia = ? ORDER BY conta");
    c(instancia);
    while (c.linha())
      r.contas.push_back(c.i(0));
    if (!c.ok())
      return std::nullopt;
  }
  {
    // Expired rows were purged above, so what remains is the list of live instances.
    Cmd c(db_, "SELECT id FROM instancias ORDER BY id");
    while (c.linha())
      r.vivas.push_back(c.t(0));
    if (!c.ok())
      return std::nullopt;
  }
  // The lists are handed out only after the commit; otherwise the caller could act on leases that
  // were rolled back.
  if (!t.confirmar())
    return std::nullopt;
  return r;
}

void BancoSqlite::liberarLares(const std::string &instancia) {
  std::lock_guard l(mu_);
  Transacao t(db_);
  // Both rows go in one transaction, so other instances see the accounts as unheld at once instead
  // of waiting for the deadline.
  if (t && Cmd(db_, "DELETE FROM lares WHERE instancia = ?")(instancia).executar() &&
      Cmd(db_, "DELETE FROM instancias WHERE id = ?")(instancia).executar())
    t.confirmar();
}

} // namespace tavrel::servidor

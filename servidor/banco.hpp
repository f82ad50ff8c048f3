// Armazenamento do servidor: contas, tokens, PCs, períodos pagos e sessões de aparelho.
// Interface para mais de um banco: toda operação é atômica e segura entre threads, e o que
// mexe no saldo e na sessão juntos é uma operação só, para que dois processos do servidor no
// mesmo banco nunca gastem a mesma conexão duas vezes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "comum/erro.hpp"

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

// Como terminou a abertura de uma sessão.
enum class Abertura {
  Aberta,   // sem gasto: período do aparelho ainda pago, ou conta sem cobrança
  Gastou,   // gastou uma conexão e gravou o período novo do aparelho
  SemSaldo, // nada gravado
  EmUso,    // o aparelho já tem sessão guardada (outro processo a abriu); nada gravado
  Falha,    // o banco falhou; nada gravado
};

// Como terminou uma renovação (automática ou pedida pelo técnico).
enum class Renovacao {
  Feita,    // gastou uma conexão e gravou sessão e período
  SemSaldo, // nada gravado
  Mudou,    // a sessão guardada não é mais a que o chamador viu (outro processo mexeu)
  Falha,    // o banco falhou; nada gravado
};

// O resultado de uma batida de uma instância.
struct Lares {
  std::vector<std::int64_t> contas; // contas de que a instância é o lar, por id
  std::vector<std::string> vivas;   // instâncias com prazo em dia (a própria inclusa)
};

class Banco {
public:
  // `endereco` é o valor de --banco: postgresql://… (ou postgres://…) abre o PostgreSQL; um
  // caminho de arquivo, o SQLite (criado se faltar).
  static Resultado<std::unique_ptr<Banco>> abrir(const std::string &endereco);
  // O endereço é de um banco que outras instâncias podem dividir (o PostgreSQL).
  static bool compartilhado(const std::string &endereco);
  virtual ~Banco() = default;

  // Contas.
  virtual Resultado<std::int64_t> criarConta(const Conta &c) = 0;
  virtual std::optional<Conta> conta(std::int64_t id) = 0;
  virtual std::optional<Conta> contaPorEmail(const std::string &email) = 0;
  virtual std::optional<Conta> contaPorCodigo(const std::string &codigo) = 0;
  virtual std::vector<Conta> contas() = 0; // por id
  virtual bool trocarSenha(const std::string &email, const std::string &hash) = 0;
  // Soma n (negativo tira) sem deixar o saldo abaixo de zero.
  virtual bool somarConexoes(const std::string &email, std::int64_t n) = 0;
  virtual bool definirPlano(const std::string &email, const std::string &plano,
                            std::int64_t aparelhos, std::int64_t segundos, bool cobra) = 0;
  // false também quando o código já é de outra conta.
  virtual bool definirCodigo(std::int64_t conta, const std::string &codigo) = 0;

  // Tokens guardados pelo resumo. `no` vazio: token de login; senão, acesso de um cliente.
  virtual void criarToken(const std::string &hash, std::int64_t conta, const std::string &no) = 0;
  virtual std::optional<std::int64_t> tokenLogin(const std::string &hash) = 0;
  virtual std::optional<std::int64_t> tokenCliente(const std::string &hash,
                                                   const std::string &no) = 0;
  virtual bool revogarToken(const std::string &hash) = 0;
  virtual void revogarTokensCliente(std::int64_t conta, const std::string &no) = 0;

  // PCs, na ordem em que foram gravados pela primeira vez (sem conta: agrupados por conta).
  virtual std::vector<NoGuardado> nos(std::optional<std::int64_t> conta) = 0;
  virtual void gravarNo(const NoGuardado &n) = 0;
  // Apaga o PC e os períodos pagos dos aparelhos dele.
  virtual void apagarNo(std::int64_t conta, const std::string &id) = 0;

  // Períodos pagos por aparelho: conectar de novo dentro deles não gasta.
  virtual std::vector<PeriodoGuardado> periodos(std::int64_t conta) = 0;

  // Sessões de aparelho, na ordem de abertura.
  virtual std::vector<SessaoGuardada> sessoes() = 0;
  virtual std::vector<SessaoGuardada> sessoesDaConta(std::int64_t conta) = 0;
  virtual std::optional<SessaoGuardada> sessao(const std::string &id) = 0;
  // Grava a sessão nova `s` e preenche `s.pagoAte`. Com `periodoNs` zero a conta não cobra
  // (pagoAte 0). Senão, dentro do período pago do aparelho não gasta; fora dele gasta uma
  // conexão e o aparelho fica pago até agora + periodoNs.
  virtual Abertura abrirSessao(SessaoGuardada &s, std::int64_t agora, std::int64_t periodoNs) = 0;
  // Grava `s` (a sessão renovada) e o período do aparelho até `s.pagoAte`, gastando uma
  // conexão, só se a sessão guardada ainda vale até `pagoAteVisto`.
  virtual Renovacao renovarSessao(const SessaoGuardada &s, std::int64_t pagoAteVisto) = 0;
  virtual void definirNaoRenova(const std::string &id, bool naoRenova) = 0;
  // A conta deixou de cobrar: a sessão segue sem fim de período.
  virtual void deixarDeCobrar(const std::string &id) = 0;
  virtual void apagarSessao(const std::string &id) = 0;

  // Lar de cada conta: a única instância do servidor que roda a lógica dela. O prazo é da
  // instância (todas as contas dela vencem juntas) e cada operação é uma transação.
  // Toma a conta para `instancia` quando ela não tem lar ou o lar venceu (prazo <= agora) e
  // devolve o lar que vale depois disso; também põe o prazo de `instancia` em `ate`.
  // nullopt: o banco falhou.
  virtual std::optional<std::string> reivindicarLar(std::int64_t conta,
                                                    const std::string &instancia,
                                                    std::int64_t agora, std::int64_t ate) = 0;
  // Batida periódica: põe o prazo de `instancia` em `ate`, toma as contas com sessão de
  // aparelho guardada e sem lar em dia (senão ninguém as venceria) e diz o que vale agora.
  virtual std::optional<Lares> renovarLares(const std::string &instancia, std::int64_t agora,
                                            std::int64_t ate) = 0;
  // Parada anunciada: as contas de `instancia` ficam sem lar na hora.
  virtual void liberarLares(const std::string &instancia) = 0;
};

} // namespace tavrel::servidor

/*
 * Runs one administration subcommand and turns its outcome into an exit status, with results on
 * standard output and errors on standard error. The certificate commands finish before the
 * database is opened, so they work without one; the rest share a single Banco opened from the
 * options. Each branch checks the argument count before indexing and then returns, so the last
 * line is reached only by an unknown name.
 */
#include "servidor/admin.hpp"

#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "servidor/banco.hpp"
#include "servidor/central.hpp"
#include "servidor/cripto.hpp"

namespace tavrel::servidor {

namespace {

int falhar(const std::string &t) {
  std::cerr << "tavrel-servidor: " << t << "\n";
  return 1;
}

// The whole text must be a number: "12x" stops early and is refused, as are an empty string and a
// value too large for 64 bits. A leading minus is accepted, so callers check the range themselves.
// v may be changed even when the result is false.
bool numero(const std::string &s, std::int64_t &v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Takes nanoseconds since the Unix epoch, with 0 meaning no time recorded. The cast to the clock's
// own unit is needed because that unit varies by platform, and the cut to whole seconds keeps
// fractions out of the text: 1500000000 gives 1970-01-01T00:00:01Z.
std::string quando(std::int64_t ns) {
  if (ns == 0)
    return "-";
  auto t = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                     std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// Senha do argumento ou, sem ele, da primeira linha da entrada padrão (fora do histórico).
bool lerSenha(const std::vector<std::string> &a, std::size_t i, std::string &senha) {
  if (a.size() > i) {
    senha = a[i];
  } else if (!std::getline(std::cin, senha)) {
    return false;
  }
  // Input with Windows line endings leaves a carriage return after getline, which would otherwise
  // become part of the password. It goes before the length test, so "1234567" plus that character
  // is refused.
  if (!senha.empty() && senha.back() == '\r')
    senha.pop_back();
  return senha.size() >= 8;
}

} // namespace

int administrar(const std::vector<std::string> &a, const Opcoes &op) {
  // The caller must pass at least the subcommand name; an empty vector is not checked here.
  const std::string &cmd = a[0];
  if (cmd == "certificado") {
    if (a.size() < 3)
      return falhar("uso: certificado CERT CHAVE [NOME] [DIAS]");
    std::int64_t dias = 825;
    if (a.size() > 4 && (!numero(a[4], dias) || dias < 1))
      return falhar("dias invalidos");
    auto d =
        criarCertificado(a[1], a[2], a.size() > 3 ? a[3] : "localhost", static_cast<int>(dias));
    if (!d)
      return falhar(d.erro().texto());
    std::cout << *d << "\n";
    return 0;
  }
  if (cmd == "digest") {
    if (a.size() < 2)
      return falhar("uso: digest CERT");
    auto d = digestCertificado(a[1]);
    if (!d)
      return falhar(d.erro().texto());
    std::cout << *d << "\n";
    return 0;
  }

  auto banco = Banco::abrir(op.banco);
  if (!banco)
    return falhar(banco.erro().texto());
  Banco &b = **banco;
  if (cmd == "criar-conta") {
    std::string senha;
    if (a.size() < 2)
      return falhar("uso: criar-conta EMAIL [SENHA]");
    if (!lerSenha(a, 2, senha))
      return falhar("a senha precisa ter pelo menos 8 caracteres");
    Conta c;
    c.email = a[1];
    c.senha = hashSenha(senha);
    // The code is stored in normalized form and passes through exibirCodigo only for display.
    c.codigo = normalizarCodigo(novoCodigo());
    c.conexoes = op.conexoesIniciais;
    c.segundos = op.segundosPorConexao;
    auto id = b.criarConta(c);
    if (!id)
      return falhar(id.erro().texto());
    std::cout << "conta " << *id << " " << c.email << " codigo " << exibirCodigo(c.codigo) << "\n";
    return 0;
  }
  if (cmd == "senha") {
    std::string senha;
    if (a.size() < 2 || !lerSenha(a, 2, senha))
      return falhar("uso: senha EMAIL [SENHA] (pelo menos 8 caracteres)");
    return b.trocarSenha(a[1], hashSenha(senha)) ? 0 : falhar("conta nao encontrada");
  }
  if (cmd == "conexoes") {
    std::int64_t n = 0;
    // A negative N is valid and reaches somarConexoes as it is: "conexoes EMAIL -3" adds -3 to the
    // balance.
    if (a.size() < 3 || !numero(a[2], n))
      return falhar("uso: conexoes EMAIL N");
    if (!b.somarConexoes(a[1], n))
      return falhar("conta nao encontrada");
    // Com o banco na rede, ele pode cair entre a soma e a leitura.
    auto c = b.contaPorEmail(a[1]);
    if (!c)
      return falhar("conexoes somadas, mas o saldo nao pode ser lido");
    std::cout << c->conexoes << "\n";
    return 0;
  }
  if (cmd == "plano") {
    std::int64_t aparelhos = 0, segundos = 0;
    // The size test comes first, so the later operands are read only when present. Zero devices is
    // allowed, but the seconds must be at least 1.
    if (a.size() < 5 || !numero(a[3], aparelhos) || aparelhos < 0 || !numero(a[4], segundos) ||
        segundos < 1 || (a.size() > 5 && a[5] != "cobra" && a[5] != "livre"))
      return falhar("uso: plano EMAIL PLANO APARELHOS SEGUNDOS [cobra|livre]");
    // Leaving out the last operand means "cobra". Other words were refused above, so false here
    // can only mean "livre".
    bool cobra = a.size() <= 5 || a[5] == "cobra";
    return b.definirPlano(a[1], a[2], aparelhos, segundos, cobra) ? 0
                                                                  : falhar("conta nao encontrada");
  }
  if (cmd == "token") {
    if (a.size() < 2)
      return falhar("uso: token EMAIL");
    auto c = b.contaPorEmail(a[1]);
    if (!c)
      return falhar("conta nao encontrada");
    std::string t = aleatorioHex(32);
    // Only the SHA-256 goes to the database, so this output is the one chance to copy the token;
    // it cannot be read back later.
    b.criarToken(sha256Hex(t), c->id, "");
    std::cout << t << "\n";
    return 0;
  }
  if (cmd == "contas") {
    for (auto &c : b.contas())
      std::cout << fmt::format("{}\t{}\tcodigo {}\t{} conexoes\t{}\taparelhos {}\t{} s\t{}\n", c.id,
                               c.email, exibirCodigo(c.codigo), c.conexoes,
                               c.plano.empty() ? "-" : c.plano, c.aparelhos, c.segundos,
                               c.cobra ? "cobra" : "livre");
    return 0;
  }
  if (cmd == "nos") {
    std::optional<std::int64_t> conta;
    if (a.size() > 1) {
      auto c = b.contaPorEmail(a[1]);
      // An unknown email stops here instead of going on with an empty filter, the value used when
      // no email is given.
      if (!c)
        return falhar("conta nao encontrada");
      conta = c->id;
    }
    for (auto &n : b.nos(conta))
      std::cout << fmt::format("{}\t{}\t{}\t{}\t{}\tultimo contato {}\n", n.conta, n.id, n.papel,
                               n.modo, n.nome, quando(n.ultimoContato));
    return 0;
  }
  if (cmd == "sessoes") {
    // A pagoAte of 0 appears as "-", through quando.
    for (auto &s : b.sessoes())
      std::cout << fmt::format("{}\tconta {}\ttecnico {}\tno {}\taparelho {}\tpago ate {}\n", s.id,
                               s.conta, s.tecnico, s.no, s.dispositivo, quando(s.pagoAte));
    return 0;
  }
  return falhar("subcomando desconhecido: " + cmd + " (veja --help)");
}

} // namespace tavrel::servidor

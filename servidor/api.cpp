/*
 * Turns one parsed HTTP request into one response: tratar strips the query string, picks a handler
 * by path and checks the method. Sign-up and login share entrar, which ends by issuing a random
 * token; sair deletes that token, and diagnostico accepts it, among other credentials, to choose
 * the folder a report goes to. The database gets tokens as SHA-256 digests, so a lookup has to
 * hash the bearer text first. The failure counter in bloqueio_, keyed by caller address, is shared
 * by entrar and diagnostico, and both consult it before doing any other work.
 */
#include "servidor/api.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/chrono.h>

#include "comum/arquivo.hpp"
#include "comum/log.hpp"
#include "comum/texto.hpp"
#include "protocolo/mensagens.hpp"
#include "servidor/central.hpp"
#include "servidor/cripto.hpp"

namespace tavrel::servidor {

namespace fs = std::filesystem;
using protocolo::RespostaLogin;

namespace {

RespostaHTTP json(int status, const RespostaLogin &r) {
  return {status, protocolo::codificar(r), "application/json", {}};
}

RespostaHTTP erroLogin(int status, std::string texto) {
  RespostaLogin r;
  r.Erro = std::move(texto);
  return json(status, r);
}

RespostaHTTP texto(int status, std::string t) {
  return {status, t + "\n", "text/plain; charset=utf-8", {}};
}

// Returns the token without the scheme and outer spaces, or an empty string if the scheme differs
// or nothing follows it. For "bearer  abc " the 7-character prefix matches in any case, t is " abc
// ", a is 1 and b is 3, giving "abc".
std::string bearer(const std::string &autorizacao) {
  const std::string prefixo = "Bearer ";
  if (autorizacao.size() <= prefixo.size() ||
      !std::equal(prefixo.begin(), prefixo.end(), autorizacao.begin(),
                  [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
    return {};
  auto t = autorizacao.substr(prefixo.size());
  auto a = t.find_first_not_of(' ');
  auto b = t.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
}

// A shape check only: exactly one '@' with something on both sides, no spaces, 3 to 254 bytes.
// "a@b" passes; "@ab" fails because arroba is 0.
bool emailValido(const std::string &e) {
  auto arroba = e.find('@');
  return e.size() >= 3 && e.size() <= 254 && arroba != std::string::npos && arroba > 0 &&
         arroba + 1 < e.size() && e.find('@', arroba + 1) == std::string::npos &&
         textoValido(e, 254) && e.find(' ') == std::string::npos;
}

std::string minusculo(std::string s) {
  // The cast to unsigned char is required because tolower is undefined for negative values, which
  // a signed char gives for bytes above 127.
  for (auto &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return aparar(s, " \t");
}

} // namespace

std::size_t Api::limiteCorpo(const std::string &alvo) const {
  if (alvo == "/api/diagnostico")
    return static_cast<std::size_t>(op_.maxDiagnostico);
  return 64 * 1024;
}

RespostaHTTP Api::tratar(const PedidoHTTP &p) {
  // Without a '?', find gives npos and substr keeps the whole target.
  std::string caminho = p.alvo.substr(0, p.alvo.find('?'));
  if (caminho.rfind("/atualizacao/", 0) == 0) {
    if (p.metodo != "GET" && p.metodo != "HEAD")
      return texto(405, "metodo nao permitido");
    // 13 is the length of "/atualizacao/", so only the file name is passed on.
    return atualizacao(caminho.substr(13));
  }
  const bool post = p.metodo == "POST";
  if (caminho == "/api/entrar" || caminho == "/api/cadastrar")
    return post ? entrar(p, caminho == "/api/cadastrar") : texto(405, "metodo nao permitido");
  if (caminho == "/api/sair")
    return post ? sair(p) : texto(405, "metodo nao permitido");
  if (caminho == "/api/diagnostico")
    return post ? diagnostico(p) : texto(405, "metodo nao permitido");
  return texto(404, "nao encontrado");
}

// A successful sign-up does not return early: it falls through to the login steps, which read the
// new account back by e-mail, check the password against the stored hash and issue the first
// token.
RespostaHTTP Api::entrar(const PedidoHTTP &p, bool cadastro) {
  if (bloqueio_.bloqueado(p.endereco))
    return erroLogin(429, Bloqueio::Texto);
  auto pedido = protocolo::decodificar<protocolo::PedidoLogin>(p.corpo);
  if (!pedido)
    return erroLogin(400, "Pedido inválido.");
  const std::string email = minusculo(pedido->Email);
  if (cadastro) {
    if (op_.chaveCadastro.empty())
      return erroLogin(403, "O cadastro está desligado neste servidor.");
    // Hashing both keys gives the comparison two strings of equal length, whatever length the
    // caller sent.
    if (!iguaisSeguro(sha256Hex(pedido->ChaveCadastro), sha256Hex(op_.chaveCadastro))) {
      bloqueio_.falhou(p.endereco);
      return erroLogin(403, "Chave de cadastro inválida.");
    }
    if (!emailValido(email))
      return erroLogin(400, "Informe um e-mail válido.");
    if (pedido->Senha.size() < 8 || pedido->Senha.size() > 1024)
      return erroLogin(400, "A senha precisa ter pelo menos 8 caracteres.");
    Conta c;
    c.email = email;
    c.senha = hashSenha(pedido->Senha);
    c.codigo = normalizarCodigo(novoCodigo());
    c.conexoes = op_.conexoesIniciais;
    c.segundos = op_.segundosPorConexao;
    // There is no earlier lookup for the e-mail; a duplicate shows up as a failed insert and
    // becomes the 409.
    auto id = banco_.criarConta(c);
    if (!id)
      return erroLogin(409, "Já existe uma conta com este e-mail.");
    logf("conta criada pelo cadastro: {}", email);
  }
  auto conta = banco_.contaPorEmail(email);
  // Sem conta a senha é conferida assim mesmo: o tempo não revela quais e-mails existem.
  static const std::string falso = hashSenha("tavrel: nenhuma conta");
  // confereSenha must stay on the left of &&, or a missing account would skip the slow check. ok
  // implies that conta has a value, which the dereferences below rely on.
  bool ok = confereSenha(pedido->Senha, conta ? conta->senha : falso) && conta;
  if (!ok) {
    bloqueio_.falhou(p.endereco);
    return erroLogin(401, "E-mail ou senha incorretos.");
  }
  std::string token = aleatorioHex(32);
  // The empty last argument marks a login token. The plain token exists only in the reply, so it
  // cannot be read back from the database later.
  banco_.criarToken(sha256Hex(token), conta->id, "");
  RespostaLogin r;
  r.Token = token;
  r.Conta = {conta->email, exibirCodigo(conta->codigo)};
  return json(200, r);
}

RespostaHTTP Api::sair(const PedidoHTTP &p) {
  std::string t = bearer(p.autorizacao);
  if (t.empty() || !banco_.revogarToken(sha256Hex(t)))
    return texto(401, "token desconhecido");
  // The explicit empty fields matter: leaving tipo out would give this bodiless reply the default
  // "application/json".
  return {204, {}, {}, {}};
}

RespostaHTTP Api::diagnostico(const PedidoHTTP &p) {
  if (bloqueio_.bloqueado(p.endereco))
    return texto(429, "bloqueado");
  // p.no becomes a folder name further down, so it has to be validated before the path is built.
  if (!noValido(p.no))
    return texto(400, "cabecalho X-No invalido");
  // A credencial do agente: token de login, acesso de cliente ou o código de atendimento.
  const std::string cred(AparaEspacos(bearer(p.autorizacao)));
  const std::string norm = normalizarCodigo(cred);
  std::optional<std::int64_t> conta;
  if (!cred.empty() && cred.size() <= 512) {
    const std::string h = sha256Hex(cred);
    conta = banco_.tokenLogin(h);
    if (!conta)
      conta = banco_.tokenCliente(h, p.no);
    // The code is tried last, and only from 8 normalized characters up, so short leftovers cause
    // no account lookup.
    if (!conta && norm.size() >= 8)
      if (auto c = banco_.contaPorCodigo(norm))
        conta = c->id;
  }
  if (!conta) {
    // Um PC reenvia o relatório de falha por 10 minutos com a credencial que tem: um token
    // revogado não é tentativa errada e não pode bloquear a rede. Só um código errado conta
    // (senão este endereço serviria para adivinhar códigos), e o mesmo código repetido, uma vez.
    if (norm.size() == 8)
      bloqueio_.falhou(p.endereco, sha256Hex(norm));
    return texto(401, "credencial invalida");
  }
  fs::path pasta = fs::path(op_.diagnosticos) / std::to_string(*conta) / p.no;
  std::error_code ec;
  fs::create_directories(pasta, ec);
  auto agora = std::chrono::system_clock::now();
  // The fixed-width timestamp makes name order equal time order, which the pruning below depends
  // on. The random suffix separates reports that arrive within the same second.
  auto nome =
      fmt::format("{:%Y%m%dT%H%M%S}Z-{}.txt",
                  std::chrono::time_point_cast<std::chrono::seconds>(agora), aleatorioHex(4));
  if (auto e = gravarAtomico(pasta / nome, p.corpo)) {
    logf("diagnostico nao gravado: {}", e.texto());
    return texto(500, "nao foi possivel gravar");
  }
  // Só os mais recentes ficam: o disco não cresce sem limite por causa de um nó.
  std::vector<fs::path> arquivos;
  for (auto &e : fs::directory_iterator(pasta, ec))
    if (e.path().extension() == ".txt")
      arquivos.push_back(e.path());
  std::sort(arquivos.begin(), arquivos.end());
  // Deletes from the oldest end. With 5 files and a limit of 3, i takes 0 and 1 and stops at 2,
  // since 2 + 3 is not below 5. Adding the limit to i avoids the unsigned wraparound that size
  // minus limit would give when there are few files.
  for (std::size_t i = 0; i + static_cast<std::size_t>(op_.diagnosticosPorNo) < arquivos.size();
       ++i)
    fs::remove(arquivos[i], ec);
  logf("diagnostico recebido: no {} ({} bytes)", p.no, p.corpo.size());
  return {204, {}, {}, {}};
}

RespostaHTTP Api::atualizacao(const std::string &nome) {
  // Só nomes simples: nada de subir de pasta nem de arquivos ocultos.
  if (op_.atualizacoes.empty() || nome.empty() || nome.size() > 200 || nome[0] == '.' ||
      nome.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ._-") !=
          std::string::npos)
    return texto(404, "nao encontrado");
  fs::path caminho = fs::path(op_.atualizacoes) / nome;
  std::error_code ec;
  if (!fs::is_regular_file(caminho, ec))
    return texto(404, "nao encontrado");
  RespostaHTTP r;
  // Only the path is set; corpo stays empty and the file's contents are left to whoever sends the
  // response.
  r.arquivo = caminho.string();
  r.tipo = nome == "manifesto" ? "application/json" : "application/octet-stream";
  return r;
}

} // namespace tavrel::servidor

/*
 * Loads the agent's configuration from a JSON file, keeps it in memory under a mutex and writes it
 * back whole. The credential and the pending logout tokens are clear in memory and pass through
 * the platform's protection on their way to disk and back. Loading fills in a missing identity or
 * computer name and saves at once if it had to. Public methods take the lock themselves, and those
 * that write the file go through the private salvar, which expects the lock to be held already.
 */
#include "agente/config.hpp"

#include <algorithm>
#include <cstdlib>
#include <openssl/rand.h>
#include <vector>

#include "agente/config_plataforma.hpp"
#include "agente/segredo.hpp"
#include "comum/log.hpp"
#include "comum/texto.hpp"

namespace tavrel::agente {

namespace fs = std::filesystem;
using protocolo::Json;

// Writes the token exactly as given, so the caller must protect it first, as codificar does.
void to_json(Json &j, const LoginPendente &v) {
  j = Json::object();
  j["servidor"] = v.Servidor;
  j["token"] = v.Token;
}

namespace {

// Um segredo gravado vazio fica vazio; os demais vão protegidos.
Resultado<std::string> protegido(const std::string &claro) {
  if (claro.empty())
    return claro;
  return protegerSegredo(claro);
}

// Um valor que não abre é tomado como está (arquivo gravado sem proteção).
std::string aberto(const std::string &valor) {
  if (valor.empty())
    return valor;
  // A value taken as it stands is written back protected at the next save, since codificar
  // protects each non-empty secret.
  return abrirSegredo(valor).value_or(valor);
}

// If any secret cannot be protected, the whole encoding fails, so no secret reaches the file in
// the clear as a fallback.
Resultado<Json> codificar(const Config &c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["nome"] = c.Nome;
  j["servidor"] = c.Servidor;
  auto credencial = protegido(c.Credencial);
  if (!credencial)
    return credencial.erro();
  j["credencial"] = *credencial;
  protocolo::json::omitirVazio(j, "email", c.Email);
  j["papel"] = c.Papel;
  j["modo"] = c.Modo;
  // Starting from an explicit object makes an empty map appear as {} instead of null.
  j["bloqueios"] = Json::object();
  for (const auto &[dispositivo, bloqueado] : c.Bloqueios)
    j["bloqueios"][dispositivo] = bloqueado;
  if (!c.SairPendente.empty()) {
    Json lista = Json::array();
    for (const auto &p : c.SairPendente) {
      auto token = protegido(p.Token);
      if (!token)
        return token.erro();
      // Builds a new entry with the protected token, leaving the one in memory in the clear.
      lista.push_back(LoginPendente{p.Servidor, *token});
    }
    j["sair_pendente"] = std::move(lista);
  }
  return j;
}

// Syntax errors come back as a discarded value because parse exceptions are turned off, while
// wrong field types throw and are caught below. On an error c may be partly filled, so the caller
// must drop it, as CarregarConfig does.
Erro decodificar(std::string_view texto, Config &c) {
  Json j = Json::parse(texto.begin(), texto.end(), nullptr, false);
  if (j.is_discarded())
    return Erro("json invalido em " + c.arquivo.string());
  if (!j.is_object())
    return Erro("json: esperado um objeto em " + c.arquivo.string());
  try {
    using protocolo::json::ler;
    ler(j, "id", c.ID);
    ler(j, "nome", c.Nome);
    ler(j, "servidor", c.Servidor);
    ler(j, "credencial", c.Credencial);
    ler(j, "email", c.Email);
    ler(j, "papel", c.Papel);
    ler(j, "modo", c.Modo);
    ler(j, "bloqueios", c.Bloqueios);
    // A missing key and a null both mean that no logout is pending.
    if (auto it = j.find("sair_pendente"); it != j.end() && !it->is_null()) {
      if (!it->is_array())
        protocolo::json::tipoErrado("sair_pendente");
      for (const auto &item : *it) {
        if (!item.is_object())
          protocolo::json::tipoErrado("sair_pendente");
        LoginPendente p;
        ler(item, "servidor", p.Servidor);
        ler(item, "token", p.Token);
        c.SairPendente.push_back(std::move(p));
      }
    }
  } catch (const std::exception &e) {
    return Erro(e.what());
  }
  c.Credencial = aberto(c.Credencial);
  for (auto &p : c.SairPendente)
    p.Token = aberto(p.Token);
  return {};
}

} // namespace

fs::path PastaDoUsuario() {
  fs::path base = pastaDeConfiguracoes();
  if (base.empty())
    base = ".";
  return base / "Tavrel";
}

Erro Config::Salvar() {
  std::lock_guard trava(mu);
  return salvar();
}

Erro Config::salvar() {
  // Cada pasta que falta, da mais alta para a mais funda, nasce só do dono: a configuração
  // guarda a credencial, e uma pasta de cima aberta deixaria outros olharem dentro.
  std::vector<fs::path> faltam;
  std::error_code ec;
  // Climbs to the first folder that exists. For /a/b/c/config.json with just /a present, it
  // collects /a/b/c and then /a/b, and the reverse loop creates /a/b first. A root is its own
  // parent, so the check inside stops an endless climb when even the root is missing.
  for (fs::path p = arquivo.parent_path(); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    faltam.push_back(p);
    if (p == p.parent_path())
      break;
  }
  for (auto p = faltam.rbegin(); p != faltam.rend(); ++p)
    if (auto e = criarPastaPrivada(*p))
      return Erro("mkdir " + p->string() + ": " + e.message(), e);
  // Encoding comes before the write, so a failure here leaves the existing file untouched.
  auto j = codificar(*this);
  if (!j)
    return j.erro();
  // The replace handler swaps invalid UTF-8, for instance in a name, for the replacement
  // character; the default one would throw.
  return gravarAtomico(arquivo, j->dump(2, ' ', false, Json::error_handler_t::replace), renomear);
}

// Copies the three values under one lock, so a caller cannot mix an old server with a new
// credential.
Config::Atuais Config::Atual() const {
  std::lock_guard trava(mu);
  return {Servidor, Credencial, Nome};
}

// The new name stays in memory even if the save fails; the returned error concerns the file alone.
Erro Config::Renomear(const std::string &nome) {
  std::lock_guard trava(mu);
  Nome = nome;
  return salvar();
}

Erro Config::definirBloqueio(const std::string &dispositivo, bool bloqueado) {
  std::lock_guard trava(mu);
  Bloqueios[dispositivo] = bloqueado;
  return salvar();
}

Config::Bloqueio Config::bloqueio(const std::string &dispositivo) const {
  std::lock_guard trava(mu);
  auto it = Bloqueios.find(dispositivo);
  if (it == Bloqueios.end())
    return {};
  // The second value marks that an entry exists, so a stored false can be told from a device with
  // no entry.
  return {it->second, true};
}

void Config::anotarSaida(const std::string &servidor, const std::string &token) {
  std::lock_guard trava(mu);
  SairPendente.push_back({servidor, token});
  // Keeps the ten newest entries: with 11 the oldest goes, and with 15, possible after loading a
  // longer list, the first five go. Nothing is written here; the list reaches disk at the next
  // save.
  if (SairPendente.size() > 10)
    SairPendente.erase(SairPendente.begin(), SairPendente.end() - 10);
}

std::vector<LoginPendente> Config::saidasPendentes() const {
  std::lock_guard trava(mu);
  return SairPendente;
}

// Removes each entry with this token, whatever its server. If the save fails, the file may still
// list it, and it would return at the next load.
void Config::concluirSaida(const std::string &token) {
  std::lock_guard trava(mu);
  std::erase_if(SairPendente, [&](const LoginPendente &p) { return p.Token == token; });
  if (Erro e = salvar())
    logf("nao foi possivel salvar a configuracao: {}", e.texto());
}

ConfigCarregada CarregarConfig(const fs::path &caminho) {
  auto c = std::make_shared<Config>();
  c->arquivo = caminho;
  bool salvarAgora = false;

  auto lido = lerArquivo(caminho);
  if (lido) {
    std::string_view conteudo = *lido;
    // Drops a UTF-8 byte order mark, which some Windows editors put at the start of a file.
    if (conteudo.size() >= 3 && conteudo.substr(0, 3) == "\xEF\xBB\xBF")
      conteudo.remove_prefix(3);
    if (Erro e = decodificar(conteudo, *c))
      return {nullptr, e};
  } else if (lido.erro().sistema() == std::errc::no_such_file_or_directory) {
    salvarAgora = true;
  } else {
    // Existe mas não pôde ser lido: nunca troca por um registro novo (perderia a identidade).
    return {nullptr, lido.erro()};
  }

  if (c->ID.empty()) {
    unsigned char bytes[16];
    // Without good random bytes, loading fails instead of accepting a weak identity. The 16 bytes
    // become 32 hex digits.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
      return {nullptr, Erro("sem bytes aleatorios para a identidade do no")};
    c->ID = paraHex(bytes);
    salvarAgora = true;
  }
  if (c->Nome.empty()) {
    c->Nome = nomeDoComputador();
    salvarAgora = true;
  }
  if (!salvarAgora)
    return {c, {}};
  // A failed save still returns the usable configuration along with the error, unlike the read
  // failures above, which return a null pointer.
  return {c, c->Salvar()};
}

} // namespace tavrel::agente

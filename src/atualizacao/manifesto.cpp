// O envelope assinado: chave, assinatura Ed25519 sobre os bytes exatos de "conteudo", manifesto.
#include <regex>

#include <nlohmann/json.hpp>

#include "atualizacao/atualizacao.hpp"
#include "atualizacao/cripto.hpp"
#include "atualizacao/interno.hpp"

namespace tavrel::atualizacao {

namespace {

using json = nlohmann::json;

// Lê o membro de texto chave; ausente ou null deixa o destino vazio, outro tipo é erro.
bool lerTexto(const json &obj, const char *chave, std::string &destino) {
  auto it = obj.find(chave);
  if (it == obj.end() || it->is_null())
    return true;
  if (!it->is_string())
    return false;
  destino = it->get<std::string>();
  return true;
}

std::optional<Assinado> lerAssinado(std::string_view envelope) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // test turns into nullopt.
  json j = json::parse(envelope, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return std::nullopt;
  Assinado a;
  if (!lerTexto(j, "conteudo", a.Conteudo) || !lerTexto(j, "assinatura", a.Assinatura))
    return std::nullopt;
  return a;
}

std::optional<Arquivo> lerArquivo(const json &j) {
  if (!j.is_object())
    return std::nullopt;
  // An absent or null "tamanho" leaves the size at 0; that parses here, but arquivoValido refuses
  // it later.
  Arquivo a;
  if (!lerTexto(j, "nome", a.Nome) || !lerTexto(j, "sha256", a.SHA256))
    return std::nullopt;
  auto t = j.find("tamanho");
  if (t != j.end() && !t->is_null()) {
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // values. Negative integers reach the second branch, and fractions or text are refused.
    if (t->is_number_unsigned()) {
      // A value above INT64_MAX, such as 9223372036854775808, would turn negative in the cast
      // below.
      if (t->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
        return std::nullopt;
      a.Tamanho = std::int64_t(t->get<std::uint64_t>());
    } else if (t->is_number_integer()) {
      a.Tamanho = t->get<std::int64_t>();
    } else {
      return std::nullopt;
    }
  }
  return a;
}

bool rfc3339(const std::string &t) {
  // Compiled once, on first use. The pattern checks the shape of the text, not the ranges of its
  // fields.
  static const std::regex formato(
      R"(\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2}))");
  return std::regex_match(t, formato);
}

std::optional<Manifesto> lerManifesto(std::string_view conteudo) {
  json j = json::parse(conteudo, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return std::nullopt;
  Manifesto m;
  if (!lerTexto(j, "versao", m.Versao) || !lerTexto(j, "publicado", m.Publicado))
    return std::nullopt;
  if (!m.Publicado.empty() && !rfc3339(m.Publicado))
    return std::nullopt;
  auto p = j.find("programas");
  if (p != j.end() && !p->is_null()) {
    if (!p->is_object())
      return std::nullopt;
    // One malformed entry rejects the whole manifest, even when it belongs to a program other than
    // the one being updated.
    for (auto &[chave, valor] : p->items()) {
      auto a = lerArquivo(valor);
      if (!a)
        return std::nullopt;
      m.Programas[chave] = std::move(*a);
    }
  }
  return m;
}

} // namespace

Resultado<Manifesto> Abrir(std::string_view envelope, std::string_view chaveHex) {
  // Trimming lets a key with a trailing newline still decode. The 64 hex digits must give 32
  // bytes, so an empty key stops here, before the envelope is read.
  auto chave = deHex(aparar(chaveHex, Brancos));
  if (!chave || chave->size() != 32)
    return Erro("programa sem chave de atualizacao");
  auto assinado = lerAssinado(envelope);
  if (!assinado)
    return Erro("manifesto ilegivel");
  auto assinatura = deBase64(assinado->Assinatura);
  // The check runs on the decoded string exactly as received. Parsing and serialising it again
  // could change spacing or member order and break the signature.
  if (!assinatura || !verificarEd25519(*chave, assinado->Conteudo, *assinatura))
    return Erro("ASSINATURA INVALIDA: atualizacao recusada");
  // The inner JSON is parsed after the signature passes, so no manifest field is interpreted
  // before that.
  auto m = lerManifesto(assinado->Conteudo);
  if (!m)
    return Erro("manifesto ilegivel");
  return std::move(*m);
}

} // namespace tavrel::atualizacao

/*
 * Creates Ed25519 keys, signs a JSON manifest that describes one program file, and fills the
 * folder that offers the update. Publicar drives the main path: it checks the version, hashes the
 * file, builds the manifest text, signs exactly those bytes, and only then copies the program and
 * writes the envelope. Failures come back as Resultado or Erro values, and the first one ends the
 * work. The functions share no state; a private key is parsed from PEM on each use and freed
 * before returning.
 */
#include "publicador/publicador.hpp"

#include <ctime>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "atualizacao/cripto.hpp"
#include "comum/arquivo.hpp"
#include "comum/hora.hpp"
#include "comum/texto.hpp"

namespace tavrel::publicador {

namespace {

namespace fs = std::filesystem;

// Frees the key on every return path. EVP_PKEY_free accepts null, so a Chave may exist before its
// key does. Do not copy one: both copies would free the same key.
struct Chave {
  EVP_PKEY *p = nullptr;
  ~Chave() { EVP_PKEY_free(p); }
};

Erro erroOpenSSL(const char *o) { return Erro(std::string("openssl: falha em ") + o); }

Resultado<std::string> publicaHex(EVP_PKEY *p) {
  unsigned char bruta[32];
  size_t n = sizeof bruta;
  // n goes in as the buffer capacity and comes out as the bytes written. An Ed25519 public key has
  // 32 bytes, hence 64 hex digits.
  if (EVP_PKEY_get_raw_public_key(p, bruta, &n) != 1 || n != 32)
    return erroOpenSSL("EVP_PKEY_get_raw_public_key");
  return paraHex(std::string_view(reinterpret_cast<char *>(bruta), n));
}

Resultado<std::string> emPem(EVP_PKEY *p) {
  BIO *bio = BIO_new(BIO_s_mem());
  if (!bio)
    return erroOpenSSL("BIO_new");
  std::string pem;
  // The null cipher and passphrase leave the PEM text unencrypted; the 0600 mode set by
  // GravarChavePrivada limits who can read it.
  if (PEM_write_bio_PrivateKey(bio, p, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char *dados = nullptr;
    // dados points into memory owned by the BIO, so the bytes must be copied before BIO_free.
    long n = BIO_get_mem_data(bio, &dados);
    pem.assign(dados, size_t(n));
  }
  BIO_free(bio);
  if (pem.empty())
    return erroOpenSSL("PEM_write_bio_PrivateKey");
  return pem;
}

// On success the caller owns the returned key and must free it; PublicaDe and Assinar hand it to a
// Chave at once.
Resultado<EVP_PKEY *> lerPrivada(std::string_view pem) {
  BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio)
    return erroOpenSSL("BIO_new_mem_buf");
  EVP_PKEY *p = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Refusing other key types, such as RSA, here lets the callers count on 32-byte public keys and
  // 64-byte signatures.
  if (!p || EVP_PKEY_get_id(p) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(p);
    return Erro("a chave privada nao e uma chave Ed25519 em PEM");
  }
  return p;
}

// JSON compacto; um texto que não é UTF-8 válido vira erro em vez de exceção.
Resultado<std::string> emTexto(const nlohmann::ordered_json &j) {
  try {
    return j.dump();
  } catch (const nlohmann::json::exception &) {
    return Erro("o manifesto tem texto que nao e UTF-8 valido");
  }
}

std::string agoraRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm utc = horaUTC(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

} // namespace

Resultado<ParDeChaves> GerarChaves() {
  Chave c;
  c.p = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!c.p)
    return erroOpenSSL("EVP_PKEY_Q_keygen");
  auto pem = emPem(c.p);
  if (!pem)
    return pem.erro();
  auto hex = publicaHex(c.p);
  if (!hex)
    return hex.erro();
  return ParDeChaves{std::move(*pem), std::move(*hex)};
}

Erro GravarChavePrivada(const fs::path &destino, std::string_view pem) {
  // Exclusive creation fails on an existing file and returns before the removal below, so
  // fs::remove only reaches a file created by this call.
  auto aberto = ArquivoEscrita::Abrir(destino, ArquivoEscrita::Criacao::Exclusivo, 0600);
  if (!aberto) {
    const Erro &e = aberto.erro();
    return Erro("nao foi possivel criar " + destino.string() + ": " + e.sistema().message(),
                e.sistema());
  }
  Erro e = aberto->escrever(pem);
  // Closing happens even after a failed write, and its error counts only if the write succeeded,
  // so the first cause is the one reported.
  Erro aoFechar = aberto->fechar();
  if (!e)
    e = aoFechar;
  if (e) {
    std::error_code ignorado;
    // A partial key left behind would make the next attempt fail on exclusive creation. The
    // separate error code keeps a failed removal from hiding the original error.
    fs::remove(destino, ignorado);
    return Erro("nao foi possivel gravar " + destino.string() + ": " + e.sistema().message(),
                e.sistema());
  }
  return {};
}

Resultado<std::string> PublicaDe(std::string_view privadaPem) {
  auto p = lerPrivada(privadaPem);
  if (!p)
    return p.erro();
  Chave c{*p};
  return publicaHex(c.p);
}

Resultado<std::string> Assinar(std::string_view privadaPem, std::string_view conteudo) {
  auto p = lerPrivada(privadaPem);
  if (!p)
    return p.erro();
  Chave c{*p};
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char assinatura[64];
  size_t n = sizeof assinatura;
  // Ed25519 puro: sem resumo prévio, a mensagem inteira de uma vez.
  bool ok =
      ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, c.p) == 1 &&
      EVP_DigestSign(ctx, assinatura, &n, reinterpret_cast<const unsigned char *>(conteudo.data()),
                     conteudo.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || n != 64)
    return erroOpenSSL("EVP_DigestSign");
  nlohmann::ordered_json env;
  // The manifest goes in as a JSON string, not as a nested object. Unescaping it gives back the
  // exact signed bytes, while an object written out again could differ in spacing or order and
  // break the signature.
  env["conteudo"] = std::string(conteudo);
  env["assinatura"] = paraBase64(std::string_view(reinterpret_cast<char *>(assinatura), n));
  return emTexto(env);
}

Resultado<atualizacao::Arquivo> Descrever(const fs::path &arquivo) {
  std::ifstream in(arquivo, std::ios::binary);
  if (!in)
    return Erro("nao foi possivel abrir " + arquivo.string());
  atualizacao::Sha256 resumo;
  std::vector<char> pedaco(atualizacao::PedacoDownload);
  std::int64_t tamanho = 0;
  while (in) {
    in.read(pedaco.data(), std::streamsize(pedaco.size()));
    // The last read usually sets the end and fail flags yet still delivers bytes, so gcount is
    // used before the loop tests the stream. With pieces of 1000 bytes, a file of 2300 gives 1000,
    // 1000 and 300.
    std::streamsize n = in.gcount();
    resumo.adicionar(std::string_view(pedaco.data(), size_t(n)));
    tamanho += n;
  }
  // Normal end of file also stops the loop; only bad() tells a real read error from it.
  if (in.bad())
    return Erro("falha ao ler " + arquivo.string());
  return atualizacao::Arquivo{arquivo.filename().string(), resumo.hexFinal(), tamanho};
}

Resultado<std::string> Manifesto(std::string_view versao, std::string_view publicado,
                                 std::string_view programa, const atualizacao::Arquivo &arquivo) {
  nlohmann::ordered_json m;
  m["versao"] = std::string(versao);
  m["publicado"] = std::string(publicado);
  // operator[] creates the missing objects on the way, and ordered_json keeps fields in insertion
  // order.
  auto &a = m["programas"][std::string(programa)];
  a["nome"] = arquivo.Nome;
  a["sha256"] = arquivo.SHA256;
  a["tamanho"] = arquivo.Tamanho;
  return emTexto(m);
}

Resultado<std::string> Publicar(std::string_view privadaPem, std::string_view versao,
                                std::string_view programa, const fs::path &arquivo,
                                const fs::path &pasta) {
  // All checks and the signing come before the first write, so a bad version, size or key leaves
  // the folder untouched.
  if (!atualizacao::partes(versao))
    return Erro("versao invalida: use tres numeros, como 0.2.0");
  auto descricao = Descrever(arquivo);
  if (!descricao)
    return descricao.erro();
  if (descricao->Tamanho < 1 || descricao->Tamanho > atualizacao::TamanhoMaximo)
    return Erro("o programa precisa ter de 1 byte a 200 MiB");
  auto conteudo = Manifesto(versao, agoraRfc3339(), programa, *descricao);
  if (!conteudo)
    return conteudo.erro();
  auto envelope = Assinar(privadaPem, *conteudo);
  if (!envelope)
    return envelope.erro();

  // O arquivo entra antes do manifesto que o anuncia.
  std::error_code ec;
  fs::create_directories(pasta, ec);
  const fs::path copia = pasta / descricao->Nome;
  // If the program already lies in the folder under that name, copying it onto itself would fail,
  // so the copy is skipped. A destination that does not exist yet counts as not equivalent.
  if (!fs::equivalent(arquivo, copia, ec)) {
    ec.clear();
    fs::copy_file(arquivo, copia, fs::copy_options::overwrite_existing, ec);
    if (ec)
      return Erro("nao foi possivel copiar para " + copia.string() + ": " + ec.message(), ec);
  }
  const fs::path manifesto = pasta / "manifesto";
  if (Erro e = gravarAtomico(manifesto, *envelope))
    return e;
  // O manifesto é público: o servidor pode rodar com outro usuário.
  fs::permissions(manifesto,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  return envelope;
}

} // namespace tavrel::publicador

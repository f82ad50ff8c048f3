/*
 * Wraps OpenSSL for incremental SHA-256 hashing and one-shot Ed25519 verification. A hash object
 * carries one ok flag through its life: once setup or an update fails, later steps are skipped and
 * the final digest comes out empty. Verification keeps no state and answers false both for a bad
 * signature and for an OpenSSL failure.
 */
#include "atualizacao/cripto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tavrel::atualizacao {

namespace {
const unsigned char *bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}
} // namespace

struct Sha256::Estado {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ~Estado() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : e_(std::make_unique<Estado>()) {}

Sha256::~Sha256() = default;

void Sha256::adicionar(std::string_view dados) {
  e_->ok = e_->ok && EVP_DigestUpdate(e_->ctx, dados.data(), dados.size()) == 1;
}

std::string Sha256::hexFinal() {
  unsigned char resumo[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Uma falha interna dá resumo vazio, que nunca confere com um manifesto.
  if (!e_->ok || EVP_DigestFinal_ex(e_->ctx, resumo, &n) != 1)
    return {};
  // The context is spent after finalising, so a second call takes the empty-result path above.
  e_->ok = false;
  return paraHex(std::string_view(reinterpret_cast<char *>(resumo), n));
}

bool verificarEd25519(std::string_view chave, std::string_view mensagem,
                      std::string_view assinatura) {
  if (chave.size() != 32 || assinatura.size() != 64)
    return false;
  EVP_PKEY *pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(chave), chave.size());
  if (!pkey)
    return false;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest type must be null. Comparing with 1 matters because
  // errors may be negative, which would count as true.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, bytes(assinatura), assinatura.size(), bytes(mensagem),
                             mensagem.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

} // namespace tavrel::atualizacao

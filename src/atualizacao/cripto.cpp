#include "atualizacao/cripto.hpp"

#include <algorithm>
#include <cctype>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tavrel::atualizacao {

namespace {
const unsigned char *bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}
} // namespace

std::string paraBase64(std::string_view dados) {
  std::string saida(4 * ((dados.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(saida.data()), bytes(dados),
                          int(dados.size()));
  saida.resize(size_t(n));
  return saida;
}

std::optional<std::string> deBase64(std::string_view texto) {
  if (texto.size() % 4 != 0)
    return std::nullopt;
  if (texto.empty())
    return std::string();
  // EVP_DecodeBlock aceita brancos nas pontas e devolve o "=" como zeros: o texto é
  // conferido antes e os bytes de enchimento são descontados depois.
  size_t enchimento = 0;
  while (enchimento < texto.size() && texto[texto.size() - 1 - enchimento] == '=')
    ++enchimento;
  if (enchimento > 2)
    return std::nullopt;
  for (size_t i = 0; i < texto.size() - enchimento; ++i) {
    unsigned char c = static_cast<unsigned char>(texto[i]);
    if (!std::isalnum(c) && c != '+' && c != '/')
      return std::nullopt;
  }
  std::string saida(texto.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(saida.data()), bytes(texto),
                          int(texto.size()));
  if (n < 0)
    return std::nullopt;
  saida.resize(size_t(n) - enchimento);
  return saida;
}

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
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, bytes(assinatura), assinatura.size(), bytes(mensagem),
                             mensagem.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

} // namespace tavrel::atualizacao

/*
 * Generates a P-256 key and a certificate signed with it, entirely in memory, then returns both as
 * PEM text with the certificate's SHA-256. Everything the signature covers, extension included, is
 * set before X509_sign; the digest and PEM are taken afterwards.
 */
#include "certificado.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tavrel::teste {

namespace {

// The memory buffer belongs to the BIO, so its bytes are copied into the string before BIO_free.
template <typename F> std::string paraTexto(F escrever) {
  BIO *bio = BIO_new(BIO_s_mem());
  escrever(bio);
  char *dados = nullptr;
  long n = BIO_get_mem_data(bio, &dados);
  std::string s(dados, size_t(n));
  BIO_free(bio);
  return s;
}

} // namespace

CertificadoDescartavel GerarCertificado() {
  EVP_PKEY *chave = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509 *cert = X509_new();
  if (!chave || !cert)
    throw std::runtime_error("certificado de teste: OpenSSL falhou");
  // X.509 versions count from zero: 2 means v3, the version that permits extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, chave);
  X509_NAME *nome = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
  // Subject and issuer match, making it self-signed; the name must be complete before this copy.
  X509_set_issuer_name(cert, nome);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION *san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert, chave, EVP_sha256());

  CertificadoDescartavel c;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  static const char hex[] = "0123456789abcdef";
  // Two digits per byte: 0xAF gives indexes 10 and 15, "af".
  for (unsigned int i = 0; i < n; ++i)
    c.digest += {hex[md[i] >> 4], hex[md[i] & 15]};
  c.certPem = paraTexto([&](BIO *b) { PEM_write_bio_X509(b, cert); });
  c.chavePem = paraTexto(
      [&](BIO *b) { PEM_write_bio_PrivateKey(b, chave, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(chave);
  return c;
}

} // namespace tavrel::teste

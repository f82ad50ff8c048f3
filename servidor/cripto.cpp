/*
 * Hashes and checks passwords, draws random tokens and attendance codes, and creates or
 * fingerprints certificates, all on top of OpenSSL. Password hashing and checking share one scrypt
 * helper, and the stored text carries its own parameters, so checking depends on that text and not
 * on the constants here. Token, salt and code generation abort the process when the random
 * generator fails, while certificate functions return an error. Both certificate functions end in
 * the same DER digest, so a created certificate and one read back from disk give the same
 * fingerprint.
 */
#include "servidor/cripto.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "comum/texto.hpp"

namespace tavrel::servidor {

namespace {

// Used only for new hashes. With N = 32768 and r = 8, scrypt needs 128 * 32768 * 8 bytes, or 32
// MiB. Changing these values leaves older hashes valid, since each one records its own.
constexpr std::uint64_t ScryptN = 1u << 15;
constexpr std::uint64_t ScryptR = 8;
constexpr std::uint64_t ScryptP = 1;

bool scrypt(std::string_view senha, const std::vector<unsigned char> &sal, std::uint64_t n,
            std::uint64_t r, std::uint64_t p, unsigned char *saida, std::size_t tamanho) {
  // Limite de memória folgado acima dos 128*N*r*p bytes que o algoritmo usa.
  const std::uint64_t maxmem = 128 * n * r * p + (16u << 20);
  // The explicit limit matters: OpenSSL's default of 32 MiB is slightly too small for the
  // parameters above, and the call would fail. Here it becomes 32 + 16 = 48 MiB.
  return EVP_PBE_scrypt(senha.data(), senha.size(), sal.data(), sal.size(), n, r, p, maxmem, saida,
                        tamanho) == 1;
}

struct LiberaPKey {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct LiberaX509 {
  void operator()(X509 *x) const { X509_free(x); }
};
struct FechaArquivo {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// With der null, i2d_X509 allocates the buffer itself, so it must be released with OPENSSL_free.
// Returns an empty string if encoding fails.
std::string digestDe(X509 *x) {
  unsigned char *der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0)
    return {};
  std::string s = sha256Hex(std::string_view(reinterpret_cast<char *>(der), n));
  OPENSSL_free(der);
  return s;
}

} // namespace

// The text has twice n characters: 8 bytes give 16 digits.
std::string aleatorioHex(std::size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1)
    std::abort(); // sem aleatoriedade não há como emitir segredos
  return paraHex(b);
}

std::string sha256Hex(std::string_view dados) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(dados.data(), dados.size(), md, &n, EVP_sha256(), nullptr);
  return paraHex(std::span<const unsigned char>(md, n));
}

bool iguaisSeguro(std::string_view a, std::string_view b) {
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hashSenha(std::string_view senha) {
  std::vector<unsigned char> sal(16);
  if (RAND_bytes(sal.data(), 16) != 1)
    std::abort();
  unsigned char h[32];
  if (!scrypt(senha, sal, ScryptN, ScryptR, ScryptP, h, sizeof h))
    std::abort();
  return fmt::format("scrypt${}${}${}${}${}", ScryptN, ScryptR, ScryptP, paraHex(sal), paraHex(h));
}

// Splits the stored text at each '$', recomputes the hash with the stored salt and parameters, and
// compares. Malformed text counts as a wrong password. Exactly six parts are required, so a
// trailing '$' adds an empty seventh and is refused.
bool confereSenha(std::string_view senha, std::string_view guardado) {
  std::vector<std::string_view> partes;
  std::size_t ini = 0;
  while (true) {
    auto p = guardado.find('$', ini);
    partes.push_back(guardado.substr(ini, p == std::string_view::npos ? p : p - ini));
    if (p == std::string_view::npos)
      break;
    ini = p + 1;
  }
  if (partes.size() != 6 || partes[0] != "scrypt")
    return false;
  std::uint64_t nrp[3];
  for (int i = 0; i < 3; ++i) {
    std::string t(partes[1 + i]);
    // Digits only, nine at most, so stoull can neither throw nor overflow.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
      return false;
    nrp[i] = std::stoull(t);
  }
  // Parâmetros absurdos no banco não podem virar consumo de memória sem limite.
  if (nrp[0] < 2 || nrp[0] > (1u << 20) || nrp[1] < 1 || nrp[1] > 32 || nrp[2] < 1 || nrp[2] > 16)
    return false;
  auto salHex = deHex(partes[4]), esperadoHex = deHex(partes[5]);
  // An empty hash must be refused: comparing zero bytes always succeeds, and every password would
  // match.
  if (!salHex || !esperadoHex || esperadoHex->empty() || esperadoHex->size() > 64)
    return false;
  std::vector<unsigned char> sal(salHex->begin(), salHex->end());
  std::vector<unsigned char> esperado(esperadoHex->begin(), esperadoHex->end());
  // The output length follows the stored hash, from 1 to 64 bytes, rather than a fixed 32.
  std::vector<unsigned char> h(esperado.size());
  if (!scrypt(senha, sal, nrp[0], nrp[1], nrp[2], h.data(), h.size()))
    return false;
  return CRYPTO_memcmp(h.data(), esperado.data(), h.size()) == 0;
}

std::string novoCodigo() {
  static const char alfabeto[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"; // 32 símbolos
  unsigned char b[8];
  if (RAND_bytes(b, 8) != 1)
    std::abort();
  std::string c;
  for (int i = 0; i < 8; ++i) {
    if (i == 4)
      c += '-';
    // The low five bits pick one of 32 symbols, and since 256 is a multiple of 32 each is equally
    // likely. A byte of 200 gives 200 & 31 = 8, which is 'J'. An alphabet of another size would
    // break this mask.
    c += alfabeto[b[i] & 31];
  }
  return c;
}

// " abcd-ef23 " becomes "ABCDEF23". Neither length nor alphabet is checked. The casts to unsigned
// char are needed because the cctype functions are undefined for negative values.
std::string normalizarCodigo(std::string_view codigo) {
  std::string s;
  for (char c : codigo) {
    if (c == '-' || std::isspace(static_cast<unsigned char>(c)))
      continue;
    s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

Resultado<std::string> criarCertificado(const std::filesystem::path &cert,
                                        const std::filesystem::path &chave, const std::string &nome,
                                        int dias) {
  std::unique_ptr<EVP_PKEY, LiberaPKey> k(EVP_EC_gen("P-256"));
  if (!k)
    return Erro("nao foi possivel gerar a chave");
  std::unique_ptr<X509, LiberaX509> x(X509_new());
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  std::vector<unsigned char> serie(16);
  RAND_bytes(serie.data(), 16);
  // With the top bit clear, the DER integer needs no extra leading zero byte to stay positive.
  serie[0] &= 0x7f;
  BIGNUM *bn = BN_bin2bn(serie.data(), 16, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Validity starts an hour in the past, so a client whose clock runs slightly behind still
  // accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(dias) * 86400);
  X509_set_pubkey(x.get(), k.get());
  X509_NAME *n = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char *>(nome.c_str()), -1, -1, 0);
  // Issuer equal to subject is what makes it self-signed; it must be copied after the name is
  // filled in.
  X509_set_issuer_name(x.get(), n);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  bool ehIP = nome.find_first_not_of("0123456789.") == std::string::npos;
  std::string san = (ehIP ? "IP:" : "DNS:") + nome;
  if (nome != "localhost")
    san += ",DNS:localhost";
  if (nome != "127.0.0.1")
    san += ",IP:127.0.0.1";
  for (auto [nid, valor] : {std::pair{NID_subject_alt_name, san.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor);
    if (!e)
      return Erro("extensao do certificado invalida");
    // X509_add_ext stores a copy, so the original is still ours to free.
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(x.get(), k.get(), EVP_sha256()) <= 0)
    return Erro("nao foi possivel assinar o certificado");

  // A chave nasce 0600: nunca fica legível por outros nem por um instante.
  std::FILE *fc = nullptr;
  {
    auto nomeChave = chave.string();
    // O_EXCL fails if the file exists, and the 0600 mode applies only to a newly created file, so
    // any previous key is removed first.
    std::remove(nomeChave.c_str());
    int fd = ::open(nomeChave.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
      return Erro("nao foi possivel gravar " + nomeChave);
    fc = fdopen(fd, "w");
  }
  std::unique_ptr<std::FILE, FechaArquivo> arqChave(fc);
  if (!fc || PEM_write_PrivateKey(fc, k.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Erro("nao foi possivel gravar " + chave.string());
  std::unique_ptr<std::FILE, FechaArquivo> arqCert(std::fopen(cert.string().c_str(), "w"));
  if (!arqCert || PEM_write_X509(arqCert.get(), x.get()) != 1)
    return Erro("nao foi possivel gravar " + cert.string());
  return digestDe(x.get());
}

Resultado<std::string> digestCertificado(const std::filesystem::path &cert) {
  std::unique_ptr<std::FILE, FechaArquivo> f(std::fopen(cert.string().c_str(), "r"));
  if (!f)
    return Erro("nao foi possivel abrir " + cert.string());
  std::unique_ptr<X509, LiberaX509> x(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
  if (!x)
    return Erro("certificado ilegivel: " + cert.string());
  return digestDe(x.get());
}

} // namespace tavrel::servidor

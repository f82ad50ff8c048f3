#include "websocket/tls_memoria.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <openssl/bio.h>

namespace tavrel::websocket {

struct TlsMemoria::Estado {
  std::string entrada; // cifrado guardado, a partir de lido
  std::size_t lido = 0;
  std::span<const char> chegou;   // bytes do socket da chamada em curso
  std::string cifrado;            // saída produzida fora de cifrar
  std::string *destino = nullptr; // durante cifrar: a saída de quem chama

  std::size_t guardado() const { return entrada.size() - lido; }
};

namespace {

using Estado = TlsMemoria::Estado;

Estado &estado(BIO *b) { return *static_cast<Estado *>(BIO_get_data(b)); }

int lerBio(BIO *b, char *p, std::size_t n, std::size_t *lidos) {
  auto &e = estado(b);
  BIO_clear_retry_flags(b);
  // Primeiro o que sobrou de antes, depois o que acabou de chegar.
  std::size_t k = std::min(n, e.guardado());
  std::memcpy(p, e.entrada.data() + e.lido, k);
  e.lido += k;
  if (e.lido == e.entrada.size()) {
    e.entrada.clear();
    e.lido = 0;
  }
  std::size_t m = std::min(n - k, e.chegou.size());
  if (m > 0) { // um span vazio pode não ter endereço
    std::memcpy(p + k, e.chegou.data(), m);
    e.chegou = e.chegou.subspan(m);
  }
  *lidos = k + m;
  if (*lidos == 0) {
    // Sem dados a leitura pede mais, como um socket sem nada a ler.
    BIO_set_retry_read(b);
    return 0;
  }
  return 1;
}

int escreverBio(BIO *b, const char *p, std::size_t n, std::size_t *escritos) {
  auto &e = estado(b);
  BIO_clear_retry_flags(b);
  (e.destino ? *e.destino : e.cifrado).append(p, n);
  *escritos = n;
  return 1;
}

long controleBio(BIO *b, int cmd, long, void *) {
  auto &e = estado(b);
  switch (cmd) {
  case BIO_CTRL_FLUSH:
    return 1;
  case BIO_CTRL_PENDING:
    return static_cast<long>(e.guardado() + e.chegou.size());
  case BIO_CTRL_WPENDING:
    return static_cast<long>(e.cifrado.size());
  default:
    return 0;
  }
}

BIO_METHOD *metodo() {
  static BIO_METHOD *m = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavrel-memoria");
    if (!m || !BIO_meth_set_read_ex(m, lerBio) || !BIO_meth_set_write_ex(m, escreverBio) ||
        !BIO_meth_set_ctrl(m, controleBio))
      throw std::bad_alloc();
    return m;
  }();
  return m;
}

} // namespace

TlsMemoria::TlsMemoria() : e_(std::make_unique<Estado>()) {}

TlsMemoria::TlsMemoria(SSL *ssl) : e_(std::make_unique<Estado>()), ssl_(ssl) {
  BIO *b = BIO_new(metodo());
  if (!b) {
    // Nunca seguir sem TLS numa conexão que o tem: falta de memória é exceção.
    throw std::bad_alloc();
  }
  BIO_set_data(b, e_.get());
  BIO_set_init(b, 1);
  SSL_set_bio(ssl, b, b); // o mesmo BIO nos dois sentidos: uma referência só
}

TlsMemoria::~TlsMemoria() = default;
TlsMemoria::TlsMemoria(TlsMemoria &&) noexcept = default;

TlsMemoria &TlsMemoria::operator=(TlsMemoria &&o) noexcept {
  // O SSL antigo sai antes do estado que o BIO dele vê.
  ssl_ = std::move(o.ssl_);
  e_ = std::move(o.e_);
  return *this;
}

void TlsMemoria::entrar(std::span<const char> b) { e_->entrada.append(b.data(), b.size()); }

TlsMemoria::Situacao TlsMemoria::decifrar(std::string &claro, std::span<const char> chegou) {
  auto &e = *e_;
  if (!ssl_) {
    claro.append(e.entrada, e.lido);
    if (!chegou.empty())
      claro.append(chegou.data(), chegou.size());
    e.entrada.clear();
    e.lido = 0;
    return Situacao::Ok;
  }
  e.chegou = chegou;
  Situacao s;
  for (;;) {
    // Um registro por vez num buffer da pilha: aumentar claro antes zeraria 16 KiB à toa.
    char registro[16384];
    int n = SSL_read(ssl_.get(), registro, sizeof registro);
    if (n > 0) {
      claro.append(registro, static_cast<std::size_t>(n));
      continue;
    }
    int falha = SSL_get_error(ssl_.get(), n);
    s = falha == SSL_ERROR_WANT_READ     ? Situacao::Ok
        : falha == SSL_ERROR_ZERO_RETURN ? Situacao::Fim
                                         : Situacao::Falha;
    break;
  }
  // O que o TLS não leu (depois do fechamento ou de uma falha) fica guardado; um registro
  // incompleto ele mesmo guarda.
  if (!e.chegou.empty())
    e.entrada.append(e.chegou.data(), e.chegou.size());
  e.chegou = {};
  return s;
}

bool TlsMemoria::cifrar(std::string_view claro, std::string &saida) {
  puxarCifrado(saida); // o que o TLS já tinha vai antes
  if (!ssl_) {
    saida.append(claro);
    return true;
  }
  e_->destino = &saida;
  // Com escrita parcial ligada, SSL_write pode parar num registro: repete até o fim.
  bool ok = true;
  while (!claro.empty() && ok) {
    int n = SSL_write(ssl_.get(), claro.data(), static_cast<int>(claro.size()));
    ok = n > 0;
    if (ok)
      claro.remove_prefix(static_cast<std::size_t>(n));
  }
  e_->destino = nullptr;
  return ok;
}

void TlsMemoria::puxarCifrado(std::string &saida) {
  saida.append(e_->cifrado);
  e_->cifrado.clear();
}

bool TlsMemoria::temCifrado() const { return !e_->cifrado.empty(); }

} // namespace tavrel::websocket

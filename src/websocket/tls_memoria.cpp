#include "websocket/tls_memoria.hpp"

#include <algorithm>
#include <new>

namespace tavrel::websocket {

TlsMemoria::TlsMemoria(SSL *ssl) : ssl_(ssl) {
  BIO *r = BIO_new(BIO_s_mem()), *w = BIO_new(BIO_s_mem());
  if (!r || !w) {
    // Nunca seguir sem TLS numa conexão que o tem: falta de memória é exceção.
    BIO_free(r);
    BIO_free(w);
    throw std::bad_alloc();
  }
  // Sem dados na memória a leitura pede mais, como um socket sem nada a ler.
  BIO_set_mem_eof_return(r, -1);
  SSL_set_bio(ssl, r, w);
}

void TlsMemoria::entrar(std::span<const char> b) {
  if (ssl_)
    BIO_write(SSL_get_rbio(ssl_.get()), b.data(), static_cast<int>(b.size()));
  else
    semTLS_.append(b.data(), b.size());
}

TlsMemoria::Situacao TlsMemoria::decifrar(std::string &claro) {
  if (!ssl_) {
    claro.append(semTLS_);
    semTLS_.clear();
    return Situacao::Ok;
  }
  for (;;) {
    // Um registro por vez num buffer da pilha: aumentar claro antes zeraria 16 KiB à toa.
    char registro[16384];
    int n = SSL_read(ssl_.get(), registro, sizeof registro);
    if (n > 0) {
      claro.append(registro, static_cast<std::size_t>(n));
      continue;
    }
    int e = SSL_get_error(ssl_.get(), n);
    if (e == SSL_ERROR_WANT_READ)
      return Situacao::Ok;
    return e == SSL_ERROR_ZERO_RETURN ? Situacao::Fim : Situacao::Falha;
  }
}

bool TlsMemoria::cifrar(std::string_view claro, std::string &saida) {
  if (!ssl_) {
    saida.append(claro);
    return true;
  }
  // Com escrita parcial ligada, SSL_write pode parar num registro: repete até o fim.
  while (!claro.empty()) {
    int n = SSL_write(ssl_.get(), claro.data(), static_cast<int>(claro.size()));
    if (n <= 0)
      return false;
    claro.remove_prefix(static_cast<std::size_t>(n));
  }
  puxarCifrado(saida);
  return true;
}

void TlsMemoria::puxarCifrado(std::string &saida) {
  if (!ssl_)
    return;
  BIO *w = SSL_get_wbio(ssl_.get());
  while (auto p = BIO_ctrl_pending(w)) {
    auto antes = saida.size();
    saida.resize(antes + p);
    int n = BIO_read(w, saida.data() + antes, static_cast<int>(p));
    saida.resize(antes + static_cast<std::size_t>(std::max(n, 0)));
    if (n <= 0)
      break;
  }
}

bool TlsMemoria::temCifrado() const {
  return ssl_ && BIO_ctrl_pending(SSL_get_wbio(ssl_.get())) > 0;
}

} // namespace tavrel::websocket

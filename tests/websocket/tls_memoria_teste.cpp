#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "websocket/tls_memoria.hpp"

namespace tavrel::websocket {
namespace {

using Situacao = TlsMemoria::Situacao;

// Um par cliente/servidor de TLS em memória, com certificado autoassinado novo.
struct Par {
  Par() {
    EVP_PKEY *chave = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509 *cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, chave);
    X509_sign(cert, chave, EVP_sha256());
    SSL_CTX *cs = SSL_CTX_new(TLS_server_method()), *cc = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate(cs, cert);
    SSL_CTX_use_PrivateKey(cs, chave);
    srv = TlsMemoria(SSL_new(cs));
    cli = TlsMemoria(SSL_new(cc));
    SSL_set_accept_state(srv.ssl());
    SSL_set_connect_state(cli.ssl());
    SSL_CTX_free(cs);
    SSL_CTX_free(cc);
    X509_free(cert);
    EVP_PKEY_free(chave);
  }
  static void passar(TlsMemoria &de, TlsMemoria &para) {
    std::string s;
    de.puxarCifrado(s);
    para.entrar(s);
  }
  bool apertar() {
    for (int i = 0; i < 10; ++i) {
      int a = SSL_do_handshake(cli.ssl());
      passar(cli, srv);
      int b = SSL_do_handshake(srv.ssl());
      passar(srv, cli);
      if (a == 1 && b == 1)
        return true;
    }
    return false;
  }
  TlsMemoria srv, cli;
};

// Cifrado entregue em pedaços quaisquer (às vezes guardado por entrar) chega inteiro e em
// ordem; a troca de chaves segue; o que o TLS manda sozinho (close_notify) sai por
// puxarCifrado e é Fim do outro lado; um byte trocado é Falha.
TEST(TlsMemoria, PedacosQuaisquerTrocaDeChavesFimEAdulteracao) {
  Par p;
  ASSERT_TRUE(p.apertar());
  std::string mensagem(200000, '\0');
  for (std::size_t i = 0; i < mensagem.size(); ++i)
    mensagem[i] = static_cast<char>(i * 7 + (i >> 9));
  std::string cifrado, claro;
  ASSERT_TRUE(p.cli.cifrar(mensagem, cifrado));
  std::size_t k = 0, tam = 1;
  for (int i = 0; k < cifrado.size(); ++i) {
    tam = tam * 5 % 5003 + 1;
    std::span<const char> pedaco(cifrado.data() + k, std::min(tam, cifrado.size() - k));
    if (i % 4 == 0) {
      p.srv.entrar(pedaco);
      ASSERT_EQ(p.srv.decifrar(claro), Situacao::Ok);
    } else {
      ASSERT_EQ(p.srv.decifrar(claro, pedaco), Situacao::Ok);
    }
    k += pedaco.size();
  }
  EXPECT_TRUE(claro == mensagem);

  // Troca de chaves pedida pelo servidor: o cliente a segue e responde na próxima escrita.
  ASSERT_EQ(SSL_key_update(p.srv.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  cifrado.clear();
  ASSERT_TRUE(p.srv.cifrar("depois", cifrado));
  claro.clear();
  ASSERT_EQ(p.cli.decifrar(claro, cifrado), Situacao::Ok);
  EXPECT_EQ(claro, "depois");
  cifrado.clear();
  ASSERT_TRUE(p.cli.cifrar("de volta", cifrado));
  claro.clear();
  ASSERT_EQ(p.srv.decifrar(claro, cifrado), Situacao::Ok);
  EXPECT_EQ(claro, "de volta");

  // O fechamento do servidor, deixado por puxarCifrado, é Fim no cliente.
  SSL_shutdown(p.srv.ssl());
  EXPECT_TRUE(p.srv.temCifrado());
  cifrado.clear();
  p.srv.puxarCifrado(cifrado);
  EXPECT_EQ(p.cli.decifrar(claro, cifrado), Situacao::Fim);

  cifrado.clear();
  ASSERT_TRUE(p.cli.cifrar("x", cifrado));
  cifrado[cifrado.size() - 3] ^= 1;
  EXPECT_EQ(p.srv.decifrar(claro, cifrado), Situacao::Falha);
}

} // namespace
} // namespace tavrel::websocket

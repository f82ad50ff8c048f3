// TLS de uma conexão sobre buffers de memória: quem usa leva os bytes entre o socket e estes
// buffers, na tarefa que escolher, e junta quantos registros quiser num só envio. Sem SSL, os
// bytes passam como vieram (ws:// nos testes).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace tavrel::websocket {

class TlsMemoria {
public:
  TlsMemoria() = default;
  // Toma posse de uma referência de ssl e troca os BIOs dele por memória. Um SSL com o aperto
  // de mão já feito continua de onde parou, desde que nada tenha ficado nos BIOs antigos.
  explicit TlsMemoria(SSL *ssl);

  bool ativo() const { return ssl_ != nullptr; }
  SSL *ssl() const { return ssl_.get(); }

  enum class Situacao { Ok, Fim, Falha };

  // Bytes que vieram do socket.
  void entrar(std::span<const char> b);
  // Decifra o que entrou, acrescentando a claro; Fim é o close_notify do outro lado.
  Situacao decifrar(std::string &claro);
  // Cifra claro inteiro (pode ser vazio) e acrescenta a saida tudo o que o TLS tem para o socket.
  bool cifrar(std::string_view claro, std::string &saida);
  // O que o TLS tem para o socket (aperto de mão, respostas) vai para o fim de saida.
  void puxarCifrado(std::string &saida);
  bool temCifrado() const;

private:
  struct Liberar {
    void operator()(SSL *s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL, Liberar> ssl_;
  std::string semTLS_; // sem SSL: o que entrou e ainda não foi lido
};

} // namespace tavrel::websocket

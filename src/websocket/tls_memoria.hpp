// TLS de uma conexão sobre memória: quem usa leva os bytes entre o socket e a conexão, na
// tarefa que escolher, e junta quantos registros quiser num só envio. Os registros cifrados
// vão direto para a saída de quem chama e os recebidos são lidos direto do buffer do socket:
// sem a cópia a mais de um BIO de memória em cada sentido. Sem SSL, os bytes passam como
// vieram (ws:// nos testes).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace tavrel::websocket {

class TlsMemoria {
public:
  TlsMemoria();
  // Toma posse de uma referência de ssl e troca os BIOs dele pelos nossos. Um SSL com o aperto
  // de mão já feito continua de onde parou, desde que nada tenha ficado nos BIOs antigos.
  explicit TlsMemoria(SSL *ssl);
  ~TlsMemoria();
  TlsMemoria(TlsMemoria &&) noexcept;
  TlsMemoria &operator=(TlsMemoria &&) noexcept;

  bool ativo() const { return ssl_ != nullptr; }
  SSL *ssl() const { return ssl_.get(); }

  enum class Situacao { Ok, Fim, Falha };

  // Bytes que vieram do socket, guardados até o TLS os ler (aperto de mão).
  void entrar(std::span<const char> b);
  // Decifra o que entrou e chegou (bytes do socket, lidos sem cópia; a sobra de um registro
  // incompleto fica guardada), acrescentando a claro; Fim é o close_notify do outro lado.
  Situacao decifrar(std::string &claro, std::span<const char> chegou = {});
  // Cifra claro inteiro (pode ser vazio) e acrescenta a saida tudo o que o TLS tem para o socket.
  bool cifrar(std::string_view claro, std::string &saida);
  // O que o TLS tem para o socket (aperto de mão, respostas) vai para o fim de saida.
  void puxarCifrado(std::string &saida);
  bool temCifrado() const;

  struct Estado; // o que o BIO vê; não muda de lugar quando a conexão se move

private:
  std::unique_ptr<Estado> e_; // antes de ssl_: o BIO aponta para ele até SSL_free
  struct Liberar {
    void operator()(SSL *s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL, Liberar> ssl_;
};

} // namespace tavrel::websocket

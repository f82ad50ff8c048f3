// Apoio dos testes de integração: o servidor real num processo e clientes WebSocket/HTTP.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "postgres_apoio.hpp"
#include "protocolo/mensagens.hpp"

namespace tavrel::teste {

using namespace std::chrono_literals;
using protocolo::Mensagem;

// Um tavrel-servidor com banco e pastas temporários, escutando no loopback em porta livre.
// Com TAVREL_TESTE_BANCO=postgres o banco é um banco novo do PostgreSQL de teste (sem ele, os
// testes se pulam); senão, um arquivo SQLite.
class ServidorTeste {
public:
  explicit ServidorTeste(std::vector<std::string> extras = {}, bool tls = false);
  ~ServidorTeste();
  ServidorTeste(const ServidorTeste &) = delete;

  int porta() const { return porta_; }
  bool tls() const { return tls_; }
  const std::string &pasta() const { return pasta_; }
  // Roda um subcomando de administração sobre o mesmo banco; devolve a saída padrão.
  std::string admin(const std::vector<std::string> &args, const std::string &entrada = "") const;
  // Para (SIGTERM, conferindo a saída limpa) e sobe de novo sobre o mesmo banco.
  void reiniciar();
  bool vivo() const;
  // Manda o sinal sem esperar; `saida` espera o fim e devolve o status de waitpid.
  void sinalizar(int sinal) const;
  std::optional<int> saida(std::chrono::milliseconds prazo);

  // Conta pronta: {token de login, código de atendimento}.
  struct ContaTeste {
    std::string email, token, codigo;
  };
  ContaTeste criarConta(const std::string &email, int conexoes = 10);

private:
  void subir();
  void parar();
  std::vector<std::string> extras_;
  bool tls_;
  std::string pasta_;
  std::unique_ptr<BancoPostgresTeste> pg_;
  std::string banco_; // o --banco dos processos
  int pid_ = -1;
  int porta_ = 0;
};

// Cliente WebSocket com prazos em todas as esperas.
class ClienteWS {
public:
  struct Impl;
  // Conecta em alvo ("/ws", "/tunel?..."); sem sucesso, status() diz a resposta HTTP.
  ClienteWS(int porta, bool tls, const std::string &alvo);
  ~ClienteWS();
  bool conectado() const;
  int status() const; // status HTTP de um upgrade recusado (0 se nem houve resposta)

  void enviar(const Mensagem &m);
  void enviarTexto(const std::string &t);
  void enviarBinario(const std::string &b);
  // Próxima mensagem de texto decodificada (nullopt no prazo ou no fechamento).
  std::optional<Mensagem> receber(std::chrono::milliseconds prazo = 5s);
  // Próxima mensagem do tipo dado, descartando as outras.
  std::optional<Mensagem> esperar(const std::string &tipo, std::chrono::milliseconds prazo = 5s);
  std::optional<std::string> receberBinario(std::chrono::milliseconds prazo = 5s);
  // Espera o fechamento; devolve o código de fechamento (ou -1 sem handshake de fechamento).
  std::optional<int> fechamento(std::chrono::milliseconds prazo = 5s);
  void fechar();

private:
  void escrever(const std::string &m, bool binario, std::chrono::seconds prazo);
  std::unique_ptr<Impl> i_;
};

struct RespostaHTTP {
  int status = 0;
  std::string corpo;
};
RespostaHTTP pedirHTTP(int porta, bool tls, const std::string &metodo, const std::string &alvo,
                       const std::vector<std::pair<std::string, std::string>> &cabecalhos = {},
                       const std::string &corpo = {});

// Um agente de mentira: conecta em /ws e manda o "ola".
struct Agente {
  std::unique_ptr<ClienteWS> ws;
  std::optional<Mensagem> resposta;
  std::string id;
  static Agente abrir(const ServidorTeste &s, const std::string &papel, const std::string &id,
                      const std::string &nome, const std::string &credencial);
  bool aceito() const { return resposta && resposta->Tipo != "erro"; }
};

// Técnico e cliente da mesma conta, o cliente com um aparelho na lista.
struct Cenario {
  ServidorTeste::ContaTeste conta;
  Agente tec, cli;
  std::string aparelho = "USB\\VID_0483&PID_5740\\1";
  static Cenario montar(ServidorTeste &s, int conexoes = 10);
  // "conectar": confere "compartilhar" no cliente e "sessao" no técnico; devolve a sessão.
  std::string conectar();
  std::string urlTunel(const std::string &sessao, int canal, const std::string &lado) const;
};

std::string aleatorio(std::size_t n);
std::string idNo(); // 32 hex

} // namespace tavrel::teste

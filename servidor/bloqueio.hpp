// Bloqueio por endereço depois de senhas ou códigos errados demais.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tavrel::servidor {

class Bloqueio {
public:
  using Relogio = std::chrono::steady_clock;
  Bloqueio(std::int64_t maxTentativas, std::chrono::seconds duracao)
      : max_(maxTentativas), duracao_(duracao) {}

  // true enquanto o endereço está bloqueado.
  bool bloqueado(const std::string &endereco);
  // Conta uma credencial errada; ao chegar no limite o endereço fica bloqueado pela duração.
  // Com `repetida` (um resumo da credencial), a mesma credencial seguida da anterior do mesmo
  // endereço não conta de novo: é um PC tentando outra vez, não alguém adivinhando.
  void falhou(const std::string &endereco, const std::string &repetida = {});

  static constexpr const char *Texto =
      "Muitas tentativas erradas a partir desta rede. Aguarde até 15 minutos e tente de novo.";

private:
  struct Registro {
    std::int64_t falhas = 0;
    Relogio::time_point inicio; // início da janela de contagem
    Relogio::time_point ate;    // fim do bloqueio
    std::string ultima;         // resumo da última credencial contada com `repetida`
  };
  void limpar(Relogio::time_point agora);

  std::mutex mu_;
  std::int64_t max_;
  std::chrono::seconds duracao_;
  std::map<std::string, Registro> registros_;
};

} // namespace tavrel::servidor

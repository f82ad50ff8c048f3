// Barramento entre processos pelo PostgreSQL que as instâncias já dividem: o correio fica numa
// tabela (corpo de qualquer tamanho, o NOTIFY só leva até 8000 bytes) e o NOTIFY só acorda quem
// recebe. Uma linha de envio e uma de escuta, cada uma com a sua conexão: quem chama enviar
// nunca espera o banco.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>

#include "comum/erro.hpp"
#include "servidor/barramento.hpp"

namespace tavrel::servidor {

class BarramentoPostgres final : public Barramento {
public:
  // `endereco`: o mesmo postgresql:// do banco (as tabelas instancias e correio são dele).
  static Resultado<std::unique_ptr<BarramentoPostgres>>
  abrir(const std::string &endereco, std::string instancia, boost::asio::any_io_executor executor);
  ~BarramentoPostgres() override;
  BarramentoPostgres(const BarramentoPostgres &) = delete;
  BarramentoPostgres &operator=(const BarramentoPostgres &) = delete;

  void enviar(const std::string &para, std::string texto) override;
  void receber(Receptor r) override;

  struct Conexao;

private:
  BarramentoPostgres(std::string endereco, std::string instancia,
                     boost::asio::any_io_executor executor);
  void enviando(std::stop_token parar);
  void escutando(std::stop_token parar);

  const std::string endereco_, instancia_;
  boost::asio::any_io_executor executor_;
  struct Receptora; // o receptor atual, visto pelas entregas já postadas
  std::shared_ptr<Receptora> receptora_;
  std::mutex mu_;
  std::condition_variable_any temCarta_;
  std::deque<std::pair<std::string, std::string>> fila_; // (para, texto)
  std::jthread envio_, escuta_;
};

} // namespace tavrel::servidor

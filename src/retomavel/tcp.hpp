// Transporte sobre um socket TCP (POSIX), usado nos benchmarks de loopback.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "retomavel/transporte.hpp"

namespace tavrel::retomavel {

class TransporteTCP final : public Transporte {
public:
  // Fica dono do descritor (socket conectado).
  explicit TransporteTCP(int fd);
  ~TransporteTCP() override;
  TransporteTCP(const TransporteTCP &) = delete;
  TransporteTCP &operator=(const TransporteTCP &) = delete;

  Erro EscreverPartes(Partes partes) override;
  Resultado<std::size_t> Ler(std::span<std::uint8_t> destino) override;
  void Fechar() override;
  void PrazoLeitura(Instante prazo) override;
  void PrazoEscrita(Instante prazo) override;

private:
  // Espera o socket ficar pronto para o evento, respeitando o prazo e o fechamento.
  Erro esperar(short evento, const std::atomic<Relogio::rep> &prazo);

  const int fd_;
  std::atomic<bool> fechado_{false};
  std::atomic<Relogio::rep> prazoLer_{0}, prazoEscrever_{0};
  std::mutex escrita_; // uma escrita inteira por vez
};

using ParTCP = std::pair<std::shared_ptr<TransporteTCP>, std::shared_ptr<TransporteTCP>>;

// Dois transportes ligados um ao outro por TCP em 127.0.0.1.
Resultado<ParTCP> parTCP();

} // namespace tavrel::retomavel

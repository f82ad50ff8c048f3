// Serve um aparelho capturado por USB/IP em 127.0.0.1, uma tarefa por conexão: o lado cliente
// sem túnel, para testes, benchmark e demonstração.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "usbip/conexao_tcp.hpp"
#include "usbip/servidor.hpp"

namespace tavrel::usbiphost {

class ServidorTCP {
public:
  // Captura o aparelho de id dado (id do Windows) pela camada de captura atual, exporta-o
  // como "1-1" e começa a aceitar conexões na porta dada (0: uma livre).
  static Resultado<std::unique_ptr<ServidorTCP>> Capturar(const std::string &id,
                                                          std::uint16_t porta = 0);
  ~ServidorTCP();

  std::uint16_t Porta() const { return escuta_->Porta(); }
  usbip::Registro &Registro() { return reg_; }
  usbip::AparelhoUsbDk &Aparelho() { return *ap_; }
  const usbip::Exportado &Exportado() const { return exp_; }
  // Quantas conexões já terminaram, e o resultado de cada uma, em ordem.
  std::vector<Erro> Fins();
  // Espera até n conexões terminarem (no máximo o prazo).
  bool EsperarFins(std::size_t n, std::chrono::milliseconds prazo = std::chrono::seconds(5));
  // Para de aceitar, fecha as conexões, espera por elas e devolve o aparelho.
  Erro Encerrar();

private:
  ServidorTCP() = default;
  void aceitar();

  std::unique_ptr<usbip::AparelhoUsbDk> ap_;
  usbip::Exportado exp_;
  usbip::Registro reg_;
  std::unique_ptr<usbip::EscutaTCP> escuta_;
  std::thread aceitador_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::thread> conexoes_;
  std::list<std::shared_ptr<Conexao>> abertas_; // fechadas no Encerrar
  std::vector<Erro> fins_;
  bool encerrado_ = false;
};

} // namespace tavrel::usbiphost

// Transferência com conclusão por chamada de volta, base dos backends simulado e libusb.
#pragma once

#include <condition_variable>

#include "usbdk/usbdk.hpp"

namespace tavrel::usbdk {

class TransferenciaAssincrona : public Transferencia {
public:
  TransferenciaAssincrona(std::shared_ptr<Aparelho> ap, TipoTransferencia tipo,
                          std::uint8_t endpoint, bool in, std::span<const std::uint8_t> dados,
                          std::size_t tamanho);

  Conclusao Esperar() override;
  void Cancelar() override;
  void AoConcluir(std::function<void()> f) override;

  // O backend conclui a transferência uma vez; chamadas seguintes não fazem nada.
  void concluir(std::uint64_t n, std::uint32_t status);

  TipoTransferencia tipo() const { return tipo_; }
  std::uint8_t endpoint() const { return endpoint_; }
  bool in() const { return in_; }
  // Área de dados; o backend só a usa enquanto a transferência não foi concluída.
  std::vector<std::uint8_t> &area() { return dados_; }

protected:
  // Pede ao backend que cancele; chamado sem travas da transferência.
  virtual void cancelarNoBackend() = 0;
  void liberar() override;

private:
  const TipoTransferencia tipo_;
  const std::uint8_t endpoint_;
  const bool in_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool concluida_ = false;
  bool liberada_ = false;
  std::uint64_t n_ = 0;
  std::uint32_t status_ = 0;
  std::vector<std::uint8_t> dados_;
  std::function<void()> aoConcluir_;
};

} // namespace tavrel::usbdk

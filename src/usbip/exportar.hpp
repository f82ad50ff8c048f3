// Descrição de exportação de um aparelho capturado e o adaptador da camada de captura para o
// motor de pedidos.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usbdk/usbdk.hpp"
#include "usbip/mensagens.hpp"
#include "usbip/motor.hpp"

namespace tavrel::usbip {

struct Exportado {
  std::string BusID;
  std::uint32_t Velocidade = 0; // código USB/IP
  std::vector<std::uint8_t> Descritor;
  std::vector<std::uint8_t> Configuracao;
};

// Velocidade do UsbDk → código de velocidade USB/IP.
std::uint32_t velocidadeUsbip(std::uint64_t velocidadeUsbDk);

struct Descricao {
  TabelaEndpoints eps;
  DescricaoDispositivo dispositivo;
};

// Registro do aparelho e tabela de endpoints a partir dos descritores.
Resultado<Descricao> descrever(const std::string &busid, std::uint32_t velocidade,
                               std::span<const std::uint8_t> dispositivo,
                               std::span<const std::uint8_t> configuracao);

// Id de fabricante do descritor do aparelho (0 quando ele é curto demais).
std::uint16_t vidDe(std::span<const std::uint8_t> descritor);

// Lê a configuração 0 pela camada de captura e monta a exportação; não captura o aparelho.
Resultado<Exportado> ExportarUsbDk(const std::string &busid, const usbdk::Info &info);

// O aparelho capturado visto pelo motor de pedidos.
class AparelhoUsbDk : public Aparelho {
public:
  explicit AparelhoUsbDk(std::shared_ptr<usbdk::Aparelho> ap) : ap_(std::move(ap)) {}

  // O tipo passa como está: quem traduz para o sistema é o backend da captura.
  Resultado<std::shared_ptr<Pendente>> Enviar(TipoTransferencia tipo, std::uint8_t endpoint,
                                              bool in, std::span<const std::uint8_t> dados,
                                              std::size_t tamanho) override;
  Erro ResetPipe(std::uint8_t endpoint) override { return ap_->ResetPipe(endpoint); }
  Erro SetAltsetting(int interface, int alternativa) override {
    return ap_->SetAltsetting(interface, alternativa);
  }
  Erro Parar() { return ap_->Parar(); }
  Erro ResetDevice() { return ap_->ResetDevice(); }
  std::string IDWindows() const { return ap_->IDWindows(); }
  usbdk::Aparelho &capturado() { return *ap_; }

private:
  std::shared_ptr<usbdk::Aparelho> ap_;
};

} // namespace tavrel::usbip

// O vocabulário de uma transferência, o mesmo da captura ao servidor USB/IP: o tipo na
// numeração da USB, o estado de conclusão USBD (o da pilha USB do Windows, que o UsbDk entrega)
// e a conclusão. Cada backend traduz do e para o seu sistema num lugar só (o do Windows para a
// numeração do UsbDk, o da libusb os estados dela); o servidor USB/IP traduz o estado para o fio
// em statusLinux. Só C++ padrão: o backend do Windows inclui este cabeçalho.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace tavrel::usbdk {

// Os dois bits baixos de bmAttributes de um endpoint.
enum class TipoTransferencia : std::uint8_t {
  Controle = 0,
  Isocronico = 1,
  Bulk = 2,
  Interrupcao = 3,
};

// Estados USBD de conclusão que alguém produz ou reconhece; uma conclusão pode trazer outros.
inline constexpr std::uint32_t UsbdSucesso = 0x00000000;
inline constexpr std::uint32_t UsbdStallPid = 0xC0000004;
inline constexpr std::uint32_t UsbdErroTransacao = 0xC0000011;
inline constexpr std::uint32_t UsbdBabble = 0xC0000012;
inline constexpr std::uint32_t UsbdEndpointHalted = 0xC0000030;
inline constexpr std::uint32_t UsbdAparelhoSumiu = 0xC0007000;
inline constexpr std::uint32_t UsbdCancelado = 0xC0010000;

// O pacote de setup de uma transferência de controle (campos de 16 bits em little-endian).
constexpr std::array<std::uint8_t, 8> pacoteSetup(std::uint8_t tipo, std::uint8_t pedido,
                                                  std::uint16_t valor, std::uint16_t indice,
                                                  std::uint16_t comprimento) {
  return {tipo,
          pedido,
          std::uint8_t(valor),
          std::uint8_t(valor >> 8),
          std::uint8_t(indice),
          std::uint8_t(indice >> 8),
          std::uint8_t(comprimento),
          std::uint8_t(comprimento >> 8)};
}

struct Conclusao {
  std::vector<std::uint8_t> dados; // a área de dados inteira
  std::uint64_t n = 0;             // bytes transferidos (no controle, do estágio de dados)
  std::uint32_t status = 0;        // estado USBD
};

// Uma transferência iniciada, vista por quem a iniciou.
class Pendente {
public:
  virtual ~Pendente() = default;
  // Pede o cancelamento sem esperar; seguro a qualquer momento, mais de uma vez. A cancelada
  // conclui pelo caminho normal, com UsbdCancelado.
  virtual void Cancelar() = 0;
  // Bloqueia até a conclusão e devolve a área de dados, os bytes e o estado. Chamado uma vez.
  virtual Conclusao Esperar() = 0;
  // Chama f uma vez, quando Esperar já não bloqueia (na hora, se já concluída). f não pode
  // bloquear: roda na tarefa de quem concluiu a transferência.
  virtual void AoConcluir(std::function<void()> f) = 0;
};

} // namespace tavrel::usbdk

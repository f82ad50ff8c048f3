// Mensagens USB/IP (versão 1.1.1): cabeçalho de operação, registros de aparelho e de
// interface, comandos URB e as duas respostas. Tudo big-endian, menos o setup de controle.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "comum/conexao.hpp"
#include "comum/erro.hpp"

namespace tavrel::usbip {

inline constexpr std::uint16_t VersaoUsbip = 0x0111;
inline constexpr std::uint16_t OpReqDevlist = 0x8005;
inline constexpr std::uint16_t OpRepDevlist = 0x0005;
inline constexpr std::uint16_t OpReqImport = 0x8003;
inline constexpr std::uint16_t OpRepImport = 0x0003;

inline constexpr std::uint32_t CmdSubmit = 1;
inline constexpr std::uint32_t CmdUnlink = 2;
inline constexpr std::uint32_t RetSubmit = 3;
inline constexpr std::uint32_t RetUnlink = 4;

inline constexpr std::size_t TamanhoOp = 8;
inline constexpr std::size_t TamanhoBusID = 32;
inline constexpr std::size_t TamanhoRegistroAparelho = 312;
inline constexpr std::size_t TamanhoCabecalhoURB = 48;
inline constexpr std::size_t TamanhoDescritorIso = 16;
// Maior transfer_buffer_length aceito (16 MiB).
inline constexpr std::uint32_t TamanhoMaximo = 0x1000000;
// Leitura antecipada que o laço de pedidos herda do aperto de mão.
inline constexpr std::size_t TamanhoLeitura = 65536;

inline constexpr std::int32_t StatusOk = 0;
inline constexpr std::int32_t StatusEPIPE = -32;
inline constexpr std::int32_t StatusEPROTO = -71;
inline constexpr std::int32_t StatusECONNRESET = -104;
inline constexpr std::int32_t StatusESHUTDOWN = -108;
inline constexpr std::uint32_t PacotesNenhum = 0xFFFFFFFF;

// Estados de conclusão USBD (pilha USB do Windows) que têm tradução própria.
inline constexpr std::uint32_t UsbdSucesso = 0x00000000;
inline constexpr std::uint32_t UsbdStallPid = 0xC0000004;
inline constexpr std::uint32_t UsbdEndpointHalted = 0xC0000030;
inline constexpr std::uint32_t UsbdBabble = 0xC0000012;
inline constexpr std::uint32_t UsbdCancelado = 0xC0010000;
inline constexpr std::uint32_t UsbdAparelhoSumiu = 0xC0007000;

// Erro de um fluxo que terminou no meio de uma mensagem.
Erro erroEOFInesperado();

// Leitura com buffer sobre uma Conexao. O aperto de mão e o laço de pedidos leem pelo
// mesmo Leitor, então bytes que chegaram junto com o aperto de mão não se perdem.
class Leitor {
public:
  explicit Leitor(Conexao &c, std::size_t capacidade = TamanhoLeitura);

  // Lê exatamente destino.size() bytes. Fim antes do primeiro byte: erro de fim (TipoErro::Fim);
  // fim depois de algum byte: "unexpected EOF".
  Erro lerTudo(std::span<std::uint8_t> destino);
  // Como lerTudo, acrescentando n bytes a destino aos poucos (a memória cresce com os dados
  // que de fato chegam, não com o tamanho anunciado).
  Erro lerTudo(std::vector<std::uint8_t> &destino, std::size_t n);
  // O que sobrou no buffer, ou senão a próxima leitura; válido até a chamada seguinte.
  Resultado<std::span<const std::uint8_t>> lerAlgum();

private:
  Erro encher();

  Conexao &c_;
  std::vector<std::uint8_t> buf_;
  std::size_t ini_ = 0;
  std::size_t fim_ = 0;
};

// Big-endian nos campos do protocolo.
void poe16(std::uint8_t *p, std::uint16_t v);
void poe32(std::uint8_t *p, std::uint32_t v);
std::uint16_t le16be(const std::uint8_t *p);
std::uint32_t le32be(const std::uint8_t *p);
// Little-endian nos descritores USB e no setup.
std::uint16_t le16(const std::uint8_t *p);

// Um cabeçalho de operação numa só escrita.
Erro escreverOp(Conexao &w, std::uint16_t codigo, std::int32_t status);

struct DescricaoDispositivo {
  std::string path;
  std::string busid;
  std::uint32_t busnum = 0;
  std::uint32_t devnum = 0;
  std::uint32_t speed = 0;
  std::uint16_t idVendor = 0;
  std::uint16_t idProduct = 0;
  std::uint16_t bcdDevice = 0;
  std::uint8_t bDeviceClass = 0;
  std::uint8_t bDeviceSubClass = 0;
  std::uint8_t bDeviceProtocol = 0;
  std::uint8_t bConfigurationValue = 0;
  std::uint8_t bNumConfigurations = 0;
  std::uint8_t bNumInterfaces = 0;
  // classe, subclasse, protocolo de cada interface
  std::vector<std::array<std::uint8_t, 3>> interfaces;

  // O registro de 312 bytes e, se pedido, os de 4 bytes de cada interface.
  std::vector<std::uint8_t> serializar(bool comInterfaces) const;
  // Tudo numa só escrita.
  Erro escrever(Conexao &w, bool comInterfaces) const;
};

// Comando URB lido do fluxo.
struct Comando {
  std::uint32_t Tipo = 0;
  std::uint32_t Seq = 0;
  std::uint32_t DevID = 0;
  std::uint32_t Direcao = 0;
  std::uint32_t Endpoint = 0;
  std::uint32_t Flags = 0;
  std::int32_t Tamanho = 0;
  std::int32_t FrameIni = 0;
  std::int32_t Pacotes = 0;
  std::int32_t Intervalo = 0;
  std::array<std::uint8_t, 8> Setup{};
  std::vector<std::uint8_t> Dados;
  std::uint32_t SeqAlvo = 0;
};

// Monta comandos inteiros, com a sua carga, de bytes que chegam em pedaços de qualquer
// tamanho (de uma leitura ou entregues por quem recebeu).
class Analisador {
public:
  using AoComando = std::function<Erro(Comando &)>;
  // Consome b inteiro, chamando f para cada comando completo; o erro de f ou de um tamanho
  // acima do máximo ("unexpected EOF", como um fluxo cortado) para a análise.
  Erro consumir(std::span<const std::uint8_t> b, const AoComando &f);
  // O fluxo acabou aqui: fim normal (TipoErro::Fim) entre comandos, logo depois de um
  // cabeçalho e na falta dos descritores isócronos; "unexpected EOF" no meio do cabeçalho ou
  // dos dados.
  Erro fim() const;

private:
  Erro comecar();

  std::array<std::uint8_t, TamanhoCabecalhoURB> cab_;
  std::size_t noCabecalho_ = 0;
  Comando c_;
  std::size_t faltaDados_ = 0;
  std::uint64_t faltaIso_ = 0;
};

// RET_SUBMIT com os dados anexados; actual_length é o tamanho dos dados.
std::vector<std::uint8_t> respostaSubmit(std::uint32_t seq, std::int32_t status,
                                         std::span<const std::uint8_t> dados,
                                         std::uint32_t pacotes);
// O mesmo, acrescentado ao fim de destino (sem cópia intermediária dos dados).
void anexarRespostaSubmit(std::vector<std::uint8_t> &destino, std::uint32_t seq,
                          std::int32_t status, std::span<const std::uint8_t> dados,
                          std::uint32_t pacotes);
// RET_UNLINK de 48 bytes.
std::vector<std::uint8_t> respostaUnlink(std::uint32_t seq, std::int32_t status);

// Estado USBD de conclusão → status Linux posto no fio.
std::int32_t statusLinux(std::uint32_t status);

// Os primeiros max(0, min(tamanho, n)) bytes.
std::span<const std::uint8_t> recortar(std::span<const std::uint8_t> dados, std::int64_t n);

} // namespace tavrel::usbip

// Mensagens USB/IP (versão 1.1.1) byte a byte: cabeçalho de operação, bus id, registros de
// aparelho e de interface, cabeçalho URB de comandos e respostas, descritores isócronos, o
// analisador incremental de comandos e as respostas do servidor. Só bytes entram e saem: a
// leitura e a escrita sobre uma Conexao ficam em usbip/conexao.hpp. Tudo big-endian, menos o
// setup de controle, que viaja no formato da USB.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "comum/erro.hpp"
#include "usbdk/transferencia.hpp"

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
inline constexpr std::size_t TamanhoRegistroInterface = 4;
inline constexpr std::size_t TamanhoCabecalhoURB = 48;
inline constexpr std::size_t TamanhoDescritorIso = 16;
// Maior transfer_buffer_length aceito (16 MiB).
inline constexpr std::uint32_t TamanhoMaximo = 0x1000000;

inline constexpr std::int32_t StatusOk = 0;
inline constexpr std::int32_t StatusEPIPE = -32;
inline constexpr std::int32_t StatusEPROTO = -71;
inline constexpr std::int32_t StatusECONNRESET = -104;
inline constexpr std::int32_t StatusESHUTDOWN = -108;
// number_of_packets de quem não é isócrono: 0xFFFFFFFF no fio.
inline constexpr std::int32_t PacotesNenhum = -1;

// Erro de um fluxo que terminou no meio de uma mensagem.
Erro erroEOFInesperado();

// Big-endian nos campos do protocolo.
void poe16(std::uint8_t *p, std::uint16_t v);
void poe32(std::uint8_t *p, std::uint32_t v);
std::uint16_t le16be(const std::uint8_t *p);
std::uint32_t le32be(const std::uint8_t *p);
// Little-endian nos descritores USB e no setup.
std::uint16_t le16(const std::uint8_t *p);

// Cabeçalho de operação do aperto de mão.
struct CabecalhoOp {
  std::uint16_t Versao = VersaoUsbip;
  std::uint16_t Codigo = 0;
  std::int32_t Status = 0; // 0 sucesso, 1 falha

  bool operator==(const CabecalhoOp &) const = default;
};

void escrever(const CabecalhoOp &c, std::span<std::uint8_t, TamanhoOp> destino);
CabecalhoOp lerCabecalhoOp(std::span<const std::uint8_t, TamanhoOp> b);

// Bus id de 32 bytes: o texto com zeros depois (cortado em 32); lido até o primeiro zero, ou
// inteiro quando não há zero.
std::array<std::uint8_t, TamanhoBusID> escreverBusID(const std::string &busid);
std::string lerBusID(std::span<const std::uint8_t, TamanhoBusID> b);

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

  bool operator==(const DescricaoDispositivo &) const = default;
};

// O registro de 312 bytes, sem as interfaces (que vêm depois dele, uma a uma).
DescricaoDispositivo lerRegistroAparelho(std::span<const std::uint8_t, TamanhoRegistroAparelho> b);
std::array<std::uint8_t, 3>
lerRegistroInterface(std::span<const std::uint8_t, TamanhoRegistroInterface> b);

// Cabeçalho URB de 48 bytes, de um comando ou de uma resposta. Os cinco primeiros campos são de
// todos; o resto é o corpo, com os campos do comando em Tipo (os outros ficam de fora do fio:
// zero na escrita, intocados na leitura). Um Tipo desconhecido só tem os cinco primeiros.
struct CabecalhoURB {
  std::uint32_t Tipo = 0; // command
  std::uint32_t Seq = 0;
  std::uint32_t DevID = 0;
  std::uint32_t Direcao = 0;  // 0 OUT, 1 IN
  std::uint32_t Endpoint = 0; // número do endpoint; só os 4 bits baixos contam
  // CMD_SUBMIT
  std::uint32_t Flags = 0;
  std::int32_t Tamanho = 0; // transfer_buffer_length
  // CMD_SUBMIT e RET_SUBMIT
  std::int32_t FrameIni = 0;
  std::int32_t Pacotes = 0; // number_of_packets
  // CMD_SUBMIT
  std::int32_t Intervalo = 0;
  std::array<std::uint8_t, 8> Setup{};
  // CMD_UNLINK
  std::uint32_t SeqAlvo = 0;
  // RET_SUBMIT e RET_UNLINK
  std::int32_t Status = 0;
  // RET_SUBMIT
  std::uint32_t Real = 0; // actual_length
  std::int32_t Erros = 0; // error_count

  bool operator==(const CabecalhoURB &) const = default;
};

void escrever(const CabecalhoURB &c, std::span<std::uint8_t, TamanhoCabecalhoURB> destino);
CabecalhoURB lerCabecalhoURB(std::span<const std::uint8_t, TamanhoCabecalhoURB> b);

// Descritor de um pacote isócrono, depois dos dados de um CMD_SUBMIT ou de um RET_SUBMIT.
struct DescritorIso {
  std::uint32_t Deslocamento = 0;
  std::uint32_t Tamanho = 0;
  std::uint32_t Real = 0;
  std::int32_t Status = 0;

  bool operator==(const DescritorIso &) const = default;
};

void escrever(const DescritorIso &d, std::span<std::uint8_t, TamanhoDescritorIso> destino);
DescritorIso lerDescritorIso(std::span<const std::uint8_t, TamanhoDescritorIso> b);

// Uma mensagem URB inteira no fim de destino (numa escrita só): cabeçalho, dados e descritores.
void anexar(std::vector<std::uint8_t> &destino, const CabecalhoURB &c,
            std::span<const std::uint8_t> dados = {}, std::span<const DescritorIso> iso = {});

// Um comando ou uma resposta com os dados que seguem o cabeçalho (OUT de um CMD_SUBMIT, IN de
// um RET_SUBMIT).
struct URB : CabecalhoURB {
  std::vector<std::uint8_t> Dados;
};

// O comando que o servidor lê.
using Comando = URB;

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
                                         std::span<const std::uint8_t> dados, std::int32_t pacotes);
// RET_UNLINK de 48 bytes.
std::vector<std::uint8_t> respostaUnlink(std::uint32_t seq, std::int32_t status);

// Estado USBD de conclusão da camada de captura → status Linux posto no fio.
std::int32_t statusLinux(std::uint32_t status);

// Os primeiros max(0, min(tamanho, n)) bytes.
std::span<const std::uint8_t> recortar(std::span<const std::uint8_t> dados, std::int64_t n);

} // namespace tavrel::usbip

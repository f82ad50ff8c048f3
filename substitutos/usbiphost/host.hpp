// Lado cliente (host) do USB/IP: lista e importa um aparelho remoto, enumera-o como um host
// USB faria e envia pedidos URB com várias transferências em andamento, casando as respostas
// pelo seqnum.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comum/conexao.hpp"
#include "usbip/mensagens.hpp"

namespace tavrel::usbiphost {

using tavrel::Conexao;
using usbip::DescricaoDispositivo;

// Um pedido URB (CMD_SUBMIT).
struct Pedido {
  std::uint8_t endpoint = 0; // número do endpoint (0 a 15)
  bool in = false;
  std::uint32_t tamanho = 0;       // transfer_buffer_length; para OUT, o dos dados se maior
  std::vector<std::uint8_t> dados; // OUT
  std::array<std::uint8_t, 8> setup{};
  std::int32_t pacotes = -1; // number_of_packets (-1: não isócrono)
  std::uint32_t flags = 0;

  // Pedido de controle com setup montado (campos de 16 bits little-endian).
  static Pedido controle(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                         std::uint16_t wIndex, std::uint16_t wLength,
                         std::vector<std::uint8_t> dados = {});
};

// Uma resposta: RET_SUBMIT ou RET_UNLINK, com os dados IN. Tipo 0: a conexão acabou antes.
using Resposta = usbip::URB;

using AoResponder = std::function<void(Resposta)>;

struct Enumeracao {
  std::vector<std::uint8_t> dispositivo;  // descritor de 18 bytes
  std::vector<std::uint8_t> configuracao; // configuração inteira
};

class Cliente {
public:
  explicit Cliente(std::unique_ptr<Conexao> c);
  ~Cliente();
  Cliente(const Cliente &) = delete;
  Cliente &operator=(const Cliente &) = delete;

  static Resultado<std::unique_ptr<Cliente>> Conectar(const std::string &host, std::uint16_t porta);

  // OP_REQ_DEVLIST; a conexão serve só para isso.
  Resultado<std::vector<DescricaoDispositivo>> Listar();
  // OP_REQ_IMPORT; em caso de sucesso começa a receber respostas numa tarefa própria.
  // Com receber=false a conexão fica parada depois da resposta, para ser entregue a outro
  // processo que chama ComecarRecepcao (como o cliente USB/IP entrega o socket ao driver).
  Resultado<DescricaoDispositivo> Importar(const std::string &busid, bool receber = true);
  void ComecarRecepcao();

  // Envia um CMD_SUBMIT; aoResponder recebe o RET_SUBMIT (ou o RET_UNLINK -104 que o
  // cancelou) na tarefa de recepção. Devolve o seqnum usado.
  Resultado<std::uint32_t> Submeter(const Pedido &p, AoResponder aoResponder);
  // Envia um CMD_UNLINK de alvo; aoResponder recebe o RET_UNLINK.
  Resultado<std::uint32_t> Desfazer(std::uint32_t alvo, AoResponder aoResponder);
  // Submete e espera a resposta, com prazo.
  Resultado<Resposta> Transferir(const Pedido &p,
                                 std::chrono::milliseconds prazo = std::chrono::seconds(10));

  // Descritores do aparelho e da configuração, depois SET_CONFIGURATION.
  Resultado<Enumeracao> Enumerar();

  // Fecha a conexão; respostas que faltam chegam com comando 0.
  void Fechar();
  // Motivo do fim da recepção (vazio enquanto ela segue).
  Erro ErroRecepcao();
  std::size_t EmAndamento();

private:
  struct Aguardando {
    bool in = false;
    AoResponder f;
  };
  void receber();
  Erro enviar(std::span<const std::uint8_t> b);
  void encerrarPendentes();

  std::unique_ptr<Conexao> c_;
  std::atomic<std::uint32_t> proximo_{1};
  std::mutex muEscrita_;
  std::mutex mu_; // aguardando_, unlinks_, erro_
  std::map<std::uint32_t, Aguardando> aguardando_;
  std::map<std::uint32_t, std::uint32_t> unlinks_; // seqnum do unlink → alvo
  Erro erro_;
  std::thread recepcao_;
};

} // namespace tavrel::usbiphost

// Compartilhamento do lado do cliente: um aparelho deste PC emprestado a um técnico durante
// uma sessão de aparelho.
//
// Vida: o agente cria um Compartilhamento a cada "compartilhar" do servidor, guarda-o no seu
// mapa de sessões e chama iniciar numa tarefa própria (acha, exporta e captura o aparelho).
// Cada "tunel" vira uma chamada de atender, também numa tarefa própria, que espera o início e
// liga o túnel: dali em diante o USB/IP é servido na linha do agente, sem tarefa nenhuma, até o
// túnel acabar. Quem tira o Compartilhamento do mapa chama encerrar, uma vez: fecha os túneis,
// espera as transferências e devolve o aparelho ao Windows. As tarefas rodam no grupo do agente
// e o prendem até terminar; cada túnel ligado prende o Compartilhamento até acabar.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agente/servicos.hpp"
#include "agente/tunel.hpp"
#include "comum/sincronia.hpp"
#include "protocolo/mensagens.hpp"
#include "retomavel/fluxo.hpp"
#include "usbdk/usbdk.hpp"
#include "usbip/exportar.hpp"
#include "usbip/registro.hpp"
#include "usbip/servidor.hpp"

namespace tavrel::agente {

class Compartilhamento : public std::enable_shared_from_this<Compartilhamento> {
public:
  // O aparelho é a cópia do registro local ao começar (só o id quando não estava na lista).
  static std::shared_ptr<Compartilhamento> Novo(ServicosAgente &agente, std::string sessao,
                                                protocolo::Dispositivo dispositivo);
  Compartilhamento(const Compartilhamento &) = delete;
  Compartilhamento &operator=(const Compartilhamento &) = delete;

  const std::string &sessao() const { return sessao_; }
  // Com o firmware, quando já identificado.
  protocolo::Dispositivo dispositivo() const;

  // Acha o aparelho no UsbDk, exporta e captura. Numa falha: log, "falha" ao servidor e
  // aoFalhar (o agente tira a sessão do mapa), nessa ordem. Libera quem espera o início
  // como último ato, em qualquer caso.
  void iniciar(const std::function<void()> &aoFalhar);
  // Liga o túnel do canal dado, que serve USB/IP na linha até acabar. Espera o início até 15 s;
  // não serve depois de uma falha, de encerrar ou num canal já servido.
  void atender(std::int64_t canal);
  // Parada síncrona: fecha os túneis, espera as transferências (8 s) e devolve o aparelho.
  // Com o início ainda em curso depois de 10 s, deixa para ele devolver ao terminar.
  void encerrar();
  // Sobe o registro das transferências como diagnóstico, quando ele tem linhas.
  void relatar();

  // As latências dos túneis abertos agora.
  std::vector<Duracao> latencias() const;
  // Para os testes: o início terminou com o aparelho capturado (espera até o limite).
  bool capturado(Duracao limite) const;
  std::size_t tuneis() const;
  std::set<std::int64_t> canais() const;
  usbip::Registro &registro() { return *reg_; }

private:
  Compartilhamento(ServicosAgente &agente, std::string sessao, protocolo::Dispositivo dispositivo);
  void firmwareIdentificado(const std::string &nome);
  // Na linha, depois do último ato do atendimento do túnel.
  void tunelAcabou(std::int64_t canal);
  // Com mu_: os fluxos dos túneis abertos.
  Fluxos fluxosTravado() const;

  ServicosAgente &agente_;
  const std::string sessao_;
  const protocolo::Dispositivo dispositivo_; // menos o Firmware, que vem depois
  // Folha: tomada sozinha ou sob a trava do agente (a varredura lê o aparelho).
  mutable std::mutex muFirmware_;
  std::string firmware_; // guardado por muFirmware_
  const std::shared_ptr<usbip::Registro> reg_;
  Sinal pronto_; // disparado uma vez, pelo início, ao terminar
  // Escritos só por iniciar, antes de pronto_; lidos depois dele.
  std::optional<usbip::AparelhoUsbDk> ap_;
  usbip::Exportado exp_;
  Erro err_;
  // Nunca junto com a trava do agente; a linha a toma (o fim de um túnel): nada que espere a
  // linha roda sob ela.
  mutable std::mutex mu_;
  bool encerrado_ = false; // guardado por mu_
  // Um túnel aberto: o fluxo e o atendimento USB/IP nele, até o fim dele.
  struct Tunel {
    std::shared_ptr<retomavel::Fluxo> fluxo;
    std::unique_ptr<usbip::Atendimento> atendimento;
  };
  std::map<std::int64_t, Tunel> tuneis_; // por canal; guardado por mu_
  GrupoEspera servindo_;                 // túneis ainda servindo
};

// Acha o aparelho pedido (id de instância do Windows) entre os que o UsbDk conhece.
Resultado<usbdk::Info> acharNoUsbDk(const std::string &id);
// A mesma busca numa lista dada.
Resultado<usbdk::Info> acharNaLista(const std::vector<usbdk::Info> &lista, const std::string &id);

} // namespace tavrel::agente

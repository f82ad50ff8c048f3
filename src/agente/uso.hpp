// Uso do lado do técnico: um aparelho de outro PC que aparece neste pelo cliente USB/IP local.
//
// Vida: o agente cria um Uso a cada "sessao" do servidor, guarda-o no seu mapa de sessões e
// chama plugar numa tarefa própria. O Uso escuta no loopback, roda o attach da ferramenta e
// junta cada conexão dela a um túnel. Quem tira o Uso do mapa chama parar, uma vez; os túneis
// acabam quando a ferramenta solta as conexões. A escuta e as conexões da ferramenta vivem na
// linha de E/S do agente; as tarefas do Uso rodam no grupo do agente. As duas o prendem até
// terminar.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "agente/donotcp.hpp"
#include "agente/servicos.hpp"
#include "comum/sincronia.hpp"
#include "retomavel/fluxo.hpp"
#include "usbenum/usbenum.hpp"

namespace tavrel::agente {

class Uso : public std::enable_shared_from_this<Uso> {
public:
  using FuncaoVerificar = usbenum::FuncaoVerificar;
  struct Opcoes {
    FuncaoVerificar verificar = usbenum::VerificarVirtual;
    Duracao esperaVerificar = std::chrono::seconds(10); // antes de cada conferência
    // Quem pode conectar na escuta local: o pid da conexão e o da ferramenta iniciada. Vazio: a
    // regra do sistema (donoAceito); os testes trocam.
    std::function<bool(std::uint32_t pid, int pidIniciado)> aceitar;
    // O processo dono de uma conexão aceita (a nossa porta local e a remota). Roda numa tarefa.
    std::function<Resultado<std::uint32_t>(std::uint16_t, std::uint16_t)> dono = pidDaConexao;
  };

  static std::shared_ptr<Uso> Novo(ServicosAgente &agente, std::string sessao, std::string no,
                                   std::string dispositivo, Opcoes opcoes);
  Uso(const Uso &) = delete;
  Uso &operator=(const Uso &) = delete;

  const std::string &sessao() const { return sessao_; }
  const std::string &no() const { return no_; }
  const std::string &dispositivo() const { return dispositivo_; }

  // Pluga o aparelho remoto neste PC e volta quando o attach deu certo ou falhou. Uma falha vai
  // ao log, ao aviso e ao servidor ("desconectar"); o Uso segue no mapa até o "parar".
  void plugar();
  // Desfaz o attach e fecha a escuta local (síncrono). Um attach em curso desfaz a própria
  // porta quando terminar.
  void parar();

  // As latências dos túneis abertos agora.
  std::vector<Duracao> latencias() const;

  // Peças do plugar, chamadas pelos testes também.
  // Abre a escuta local (127.0.0.1, porta livre) na linha do agente e aceita nela as conexões da
  // ferramenta até o parar; cada uma aceita vira o túnel do canal seguinte. Devolve a porta, ou
  // zero depois do parar.
  Resultado<std::uint16_t> escutar();
  // O pid da ferramenta iniciada: só as conexões dela (ou do driver) são aceitas.
  void clienteIniciado(int pid);
  bool esperarCliente(Duracao limite) const { return clienteIniciado_.esperar(limite); }
  // Confere duas vezes, com a espera das opções antes de cada uma, se o aparelho virtual
  // funciona; senão avisa e sobe um diagnóstico. O token (o fim do grupo) corta as esperas.
  void verificarNoWindows(std::stop_token parar);
  int porta() const;
  std::int32_t canais() const { return canais_; }
  std::size_t tuneis() const;

private:
  Uso(ServicosAgente &agente, std::string sessao, std::string no, std::string dispositivo,
      Opcoes opcoes);
  void falhar(const Erro &e);
  // Fecha a escuta local e espera a linha fechá-la.
  void fecharEscuta();

  // A escuta e as conexões da ferramenta, na linha (uso.cpp).
  struct Escuta;

  ServicosAgente &agente_;
  const std::string sessao_;
  const std::string no_;
  const std::string dispositivo_; // id de instância do Windows no PC do cliente
  const Opcoes opcoes_;
  std::atomic<std::int32_t> canais_{0}; // último canal dado a uma conexão aceita
  // O processo da ferramenta USB/IP iniciada, conhecido logo depois de ela começar.
  std::atomic<int> pidCliente_{0};
  Sinal clienteIniciado_;
  // Nunca junto com a trava do agente.
  mutable std::mutex mu_;
  bool parado_ = false; // guardado por mu_
  // Guardado por mu_. Quem prende a escuta é a corrotina que aceita: nada da linha sobrevive a ela.
  std::weak_ptr<Escuta> escuta_;
  int porta_ = 0;                                      // guardado por mu_; porta virtual do attach
  std::set<std::shared_ptr<retomavel::Fluxo>> fluxos_; // guardado por mu_
};

// Desfaz o attach da porta virtual; uma falha só vai para o log.
void detachUsbip(int porta);

} // namespace tavrel::agente

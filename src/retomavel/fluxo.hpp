// Fluxo retomável: um fluxo de bytes confiável e ordenado nos dois sentidos que sobrevive à
// perda e à troca do seu transporte. Para quem usa, parece um socket conectado; o dono
// entrega um transporte novo com Conectar a cada queda que Caiu() avisa.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comum/agenda.hpp"
#include "comum/conexao.hpp"
#include "comum/sincronia.hpp"
#include "retomavel/fila.hpp"
#include "retomavel/protocolo.hpp"
#include "retomavel/quadro.hpp"
#include "retomavel/transporte.hpp"

namespace tavrel::retomavel {

using namespace std::chrono_literals;

// Tempos do motor. Os padrões são os do sistema; os testes encurtam.
struct Tempos {
  Duracao tique = 2s;            // confirmação e ping do escritor
  Duracao prazoEscrita = 6s;     // por quadro escrito
  Duracao prazoLeitura = 6s;     // por quadro lido: sem nada nesse tempo, o transporte cai
  Duracao prazoAperto = 10s;     // aperto de mão inteiro
  Duracao prazoAviso = 2s;       // escrita do quadro de fim
  Duracao vigia = 1s;            // período do vigia da tolerância
  Duracao validadeLatencia = 6s; // idade máxima da última medida
};

struct Endereco {
  std::string rede;
  std::string texto;
};

class Fluxo final : public Conexao, public std::enable_shared_from_this<Fluxo> {
public:
  // Bytes pendentes acima dos quais Write bloqueia.
  static constexpr std::size_t limitePendente = Protocolo::limitePendente;
  // Bytes recebidos sem confirmação que fazem a leitora acordar o escritor.
  static constexpr std::uint64_t limiteSemConfirmar = Protocolo::limiteSemConfirmar;
  // Pings esperando resposta, no máximo.
  static constexpr std::size_t maxPongs = Protocolo::maxPongs;

  // Com agenda, o trabalho periódico (a tolerância, o silêncio do transporte, a confirmação e
  // o ping do tique) roda nela, e um transporte que entrega não custa fio nenhum ao fluxo; sem
  // ela, o fluxo tem um fio de vigia. A agenda vive mais que o fluxo.
  static std::shared_ptr<Fluxo> Novo(Duracao tolerancia, Tempos tempos = {},
                                     Agenda *agenda = nullptr);
  // Destruir equivale a Close e espera as tarefas do fluxo terminarem.
  ~Fluxo() override;
  Fluxo(const Fluxo &) = delete;
  Fluxo &operator=(const Fluxo &) = delete;

  // Aperto de mão e retomada num transporte recém-discado; em erro, t fica fechado.
  Erro Conectar(std::shared_ptr<Transporte> t);
  // Como Conectar, sem esperar, num transporte que entrega: o aperto sai já e o do par vem no
  // que o transporte entregar. pronto recebe o resultado uma vez, na tarefa que entrega (ou
  // aqui mesmo, numa falha imediata). O prazo do aperto é de quem chama: fechar t dá a pronto
  // o erro da queda.
  void ConectarSemEsperar(std::shared_ptr<Transporte> t, std::function<void(Erro)> pronto);

  Resultado<std::size_t> Read(std::span<std::uint8_t> destino) override;
  Resultado<std::size_t> Write(std::span<const std::uint8_t> dados) override;
  // Para quem escreve de uma linha que não pode esperar (a linha de E/S): como Write, mas o que
  // passa do limite de pendentes entra assim mesmo; quem escreve assim espera AoLiberar antes
  // da próxima escrita.
  Resultado<std::size_t> EscreverSemEsperar(std::span<const std::uint8_t> dados) {
    return enfileirar(dados, false);
  }
  // f roda uma vez, fora da trava, quando os pendentes voltarem ao limite ou o fluxo acabar (na
  // hora, se já for assim), na tarefa que trouxe a confirmação ou o fim. Substitui a anterior.
  void AoLiberar(std::function<void()> f);
  // Na tarefa que acabou o fluxo (ver Conexao).
  bool AoEncerrar(AoFim f) override;
  Erro Close() override;
  // Aceitos e ignorados: o fluxo não tem prazos (quem desiste é a tolerância).
  Erro SetDeadline(Instante) { return {}; }
  Erro SetReadDeadline(Instante) { return {}; }
  Erro SetWriteDeadline(Instante) { return {}; }
  Endereco LocalAddr() const { return enderecoFluxo(); }
  Endereco RemoteAddr() const { return enderecoFluxo(); }

  // f roda sob a trava do fluxo: é ela que põe em ordem o que vai para f e para Read.
  bool EntregarDireto(Direto f, Depois depois) override;

  // O erro de fim, ou vazio enquanto o fluxo vive.
  Erro Encerrado() const;
  // Avisa o dono da perda do transporte ou do fim do fluxo.
  Despertador &Caiu() { return caiu_; }
  // O mesmo aviso como chamada: f roda uma vez, fora da trava, na perda do transporte ligado ou
  // no fim (na hora, se não há transporte ligado). Substitui a anterior.
  void AoPerderTransporte(std::function<void()> f);
  // Última latência medida, ou zero sem transporte ou com medida velha.
  Duracao Latencia() const;
  // Bytes recebidos em ordem desde a criação (lidos ou não).
  std::uint64_t Recebidos() const;

private:
  // Um transporte ligado: as suas duas tarefas carregam a geração e o despertador do escritor.
  struct Vinculo {
    std::shared_ptr<Transporte> t;
    std::shared_ptr<Despertador> acordar;
    std::uint64_t g = 0;
  };
  struct Tarefa {
    std::uint64_t g = 0;
    std::jthread th;
  };
  // O que sobra para fazer fora da trava depois de marcar o fim.
  struct Fim {
    bool encerrou = false;
    std::shared_ptr<Transporte> t;
    Lote aviso; // o quadro de fim para o par, se houver
    std::function<void()> aoLiberar, aoEncerrar;
    std::shared_ptr<Transporte> apertando;
  };

  Fluxo(Duracao tolerancia, Tempos tempos);
  // O começo de todo aperto: desliga o transporte atual, abre a geração de t e manda o aperto.
  // Em erro, t fica fechado.
  Resultado<std::uint64_t> abrirAperto(const std::shared_ptr<Transporte> &t);
  // Com o aperto do par (a carga de 8 bytes): retoma e liga t, da geração g. Em erro, t fica
  // fechado.
  Resultado<Vinculo> ligar(const std::shared_ptr<Transporte> &t, std::uint64_t g,
                           std::span<const std::uint8_t> aperto);
  // O transporte ligado entrega: sem escritor, o pendente sai daqui.
  void ligarEntrega(const Vinculo &v);
  void avisarQueda();
  // Com a trava: guarda f em onde enquanto esperar() for verdade; senão roda f já, fora dela.
  template <class Esperar>
  void guardarOuRodar(std::function<void()> &onde, std::function<void()> f, Esperar esperar) {
    std::unique_lock trava(mu_);
    if (esperar()) {
      onde = std::move(f);
      return;
    }
    trava.unlock();
    f();
  }
  // Solta o transporte do aperto sem esperar, se ainda for t (fora da trava: pode ser a última
  // referência).
  void soltarAperto(const std::shared_ptr<Transporte> &t);
  // Uma volta do trabalho periódico; false quando o fluxo acabou.
  bool periodico();
  static Endereco enderecoFluxo() { return {"retomavel", "retomavel"}; }
  // Com a trava, no fim: o erro que Read devolve (o encerramento daqui é o fim normal).
  Erro fimLido() const;

  // O escritor de um transporte que não entrega: escoa quando acordado e manda o tique.
  void escrever(Vinculo v, std::stop_token parar);
  // Write; sem esperar, o que passa do limite de pendentes entra assim mesmo (a escrita de
  // depois_, na tarefa que recebe as confirmações).
  Resultado<std::size_t> enfileirar(std::span<const std::uint8_t> dados, bool esperar);
  void escoar(std::unique_lock<std::mutex> &trava, const Vinculo &v, Lote &lote);
  void ler(Vinculo v, std::unique_ptr<LeitorBuffer> r);
  // Bytes entregues pelo transporte t da geração g, em qualquer fragmentação; false quando o
  // transporte ou o fluxo acabou.
  bool receber(std::uint64_t g, const std::weak_ptr<Transporte> &t,
               std::span<const std::uint8_t> chegou);
  // Com a trava: um trecho novo vai para direto_ ou para a entrada.
  void entregar(std::span<const std::uint8_t> dados);
  // Com a trava, ao fim de uma remessa: se ela passou pela entrega direta, roda depois_ fora
  // da trava.
  void fimDaRemessa(std::unique_lock<std::mutex> &trava);
  void perdeuTransporte(const std::shared_ptr<Transporte> &t, std::uint64_t g);
  // Com a trava: desliga t se ainda for o transporte ligado da geração g; devolve o
  // despertador do escritor dele, ou nada.
  std::shared_ptr<Despertador> soltarTravado(const std::shared_ptr<Transporte> &t, std::uint64_t g);
  void encerrar(Erro err, bool avisar);
  // Com a trava, depois que o protocolo acabou: tira o transporte e para as tarefas.
  Fim aposFim();
  void concluirFim(Fim f);
  void acordarEscritor();
  void iniciarTarefas(const Vinculo &v, std::unique_ptr<LeitorBuffer> r);
  bool vigente(const Vinculo &v) const {
    return geracao_ == v.g && !nucleo_.Fim() && transporte_ == v.t;
  }

  const Tempos tempos_;

  // Trava única de todos os campos abaixo. Ordem: mu_ antes da trava interna de um
  // Despertador; muTarefas_ nunca junto com mu_.
  mutable std::mutex mu_;
  std::condition_variable cond_;
  Protocolo nucleo_;
  Fila entrada_;
  Direto direto_;
  Depois depois_;
  bool entregou_ = false;             // a remessa em curso passou por direto_
  int depoisRodando_ = 0;             // chamadas de depois_ em andamento, fora da trava
  std::condition_variable semDepois_; // depoisRodando_ voltou a zero
  bool naMao_ = false;                // um Read devolveu bytes e quem lê ainda não voltou
  std::shared_ptr<Transporte> transporte_;
  std::uint64_t geracao_ = 0;
  std::shared_ptr<Despertador> escreveu_; // do escritor do transporte ligado
  std::uint64_t escritorG_ = 0;           // geração de quem está escrevendo, ou zero
  bool entrega_ = false;                  // o transporte ligado entrega o que chega
  Instante proximoTique_;                 // do transporte que entrega (o escritor tem o seu)
  std::function<void()> aoLiberar_, aoEncerrar_, aoPerder_;
  // O transporte de um aperto sem esperar em curso: o fluxo o segura até a decisão.
  std::shared_ptr<Transporte> apertando_;
  Despertador caiu_;

  std::mutex muTarefas_;
  std::vector<Tarefa> tarefas_;
  std::jthread vigia_;
};

} // namespace tavrel::retomavel

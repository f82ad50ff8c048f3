// Fluxo retomável: um fluxo de bytes confiável e ordenado nos dois sentidos que sobrevive à
// perda e à troca do seu transporte. Para quem usa, parece um socket conectado; o dono
// entrega um transporte novo com Conectar a cada queda que Caiu() avisa.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comum/conexao.hpp"
#include "comum/sincronia.hpp"
#include "retomavel/fila.hpp"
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
  static constexpr std::size_t limitePendente = std::size_t{16} << 20;
  // Bytes recebidos sem confirmação que fazem a leitora acordar o escritor.
  static constexpr std::uint64_t limiteSemConfirmar = 32768;
  // Pings esperando resposta, no máximo.
  static constexpr std::size_t maxPongs = 8;

  static std::shared_ptr<Fluxo> Novo(Duracao tolerancia, Tempos tempos = {});
  // Destruir equivale a Close e espera as tarefas do fluxo terminarem.
  ~Fluxo() override;
  Fluxo(const Fluxo &) = delete;
  Fluxo &operator=(const Fluxo &) = delete;

  // Aperto de mão e retomada num transporte recém-discado; em erro, t fica fechado.
  Erro Conectar(std::shared_ptr<Transporte> t);

  Resultado<std::size_t> Read(std::span<std::uint8_t> destino) override;
  Resultado<std::size_t> Write(std::span<const std::uint8_t> dados) override;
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
  };

  Fluxo(Duracao tolerancia, Tempos tempos);
  static Endereco enderecoFluxo() { return {"retomavel", "retomavel"}; }

  class Lote;
  void escrever(Vinculo v, std::stop_token parar);
  void escoar(std::unique_lock<std::mutex> &trava, const Vinculo &v, Lote &lote);
  void ler(Vinculo v, std::unique_ptr<LeitorBuffer> r);
  // Bytes entregues pelo transporte da geração g; montagem guarda o quadro incompleto.
  void receber(std::uint64_t g, const std::weak_ptr<Transporte> &t, Bytes &montagem,
               std::span<const std::uint8_t> chegou);
  // Trata os quadros inteiros no começo de b; devolve os bytes usados, ou nada quando o
  // transporte (quadro inválido) ou o fluxo (quadro de fim) acabou.
  std::optional<std::size_t> tratarInteiros(std::uint64_t g, const std::weak_ptr<Transporte> &t,
                                            std::span<const std::uint8_t> b);
  // Trata um quadro recebido, com a trava; false no quadro de fim.
  bool tratar(std::uint8_t tipo, std::span<const std::uint8_t> carga);
  // Com a trava, ao fim de uma remessa: se ela passou pela entrega direta, roda depois_ fora
  // da trava.
  void fimDaRemessa(std::unique_lock<std::mutex> &trava);
  void confirmar(std::uint64_t n);
  void perdeuTransporte(const std::shared_ptr<Transporte> &t, std::uint64_t g);
  void vigiarTolerancia(std::stop_token parar);
  void encerrar(Erro err, bool avisar);
  Fim encerrarTravado(Erro err);
  void concluirFim(Fim f, bool avisar);
  void acordarEscritor();
  void iniciarTarefas(const Vinculo &v, std::unique_ptr<LeitorBuffer> r);
  bool vigente(const Vinculo &v) const { return geracao_ == v.g && !fim_ && transporte_ == v.t; }

  const Duracao tolerancia_;
  const Tempos tempos_;

  // Trava única de todos os campos abaixo. Ordem: mu_ antes da trava interna de um
  // Despertador; muTarefas_ nunca junto com mu_.
  mutable std::mutex mu_;
  std::condition_variable cond_;
  Fila pendente_;
  std::uint64_t basePend_ = 0;
  std::uint64_t totalEnv_ = 0;
  std::uint64_t enviadoTr_ = 0;
  Fila entrada_;
  Direto direto_;
  Depois depois_;
  bool entregou_ = false;             // a remessa em curso passou por direto_
  int depoisRodando_ = 0;             // chamadas de depois_ em andamento, fora da trava
  std::condition_variable semDepois_; // depoisRodando_ voltou a zero
  bool naMao_ = false;                // um Read devolveu bytes e quem lê ainda não voltou
  std::uint64_t totalRec_ = 0;
  std::uint64_t ackEnviado_ = 0;
  std::shared_ptr<Transporte> transporte_;
  std::uint64_t geracao_ = 0;
  Instante semDesde_;
  Erro fim_;
  std::shared_ptr<Despertador> escreveu_; // do escritor do transporte ligado
  std::uint64_t escritorG_ = 0;           // geração de quem está escrevendo, ou zero
  bool entrega_ = false;                  // o transporte ligado entrega o que chega
  Instante chegou_;                       // última entrega do transporte ligado
  Despertador caiu_;
  std::vector<std::array<std::uint8_t, 8>> pongs_;
  Duracao latencia_{};
  Instante medidaEm_;

  std::mutex muTarefas_;
  std::vector<Tarefa> tarefas_;
  std::jthread vigia_;
};

} // namespace tavrel::retomavel

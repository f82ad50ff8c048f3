// Motor de pedidos: uma sessão por conexão importada. Trata os comandos URB em ordem, inicia
// cada transferência sem esperar por ela e responde quando o aparelho a conclui, sempre no fio
// de uma agenda. Não tem tarefa própria: quem tem os bytes os dá a ela (ver Consumidor).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "comum/agenda.hpp"
#include "comum/conexao.hpp"
#include "comum/erro.hpp"
#include "comum/sincronia.hpp"
#include "usbdk/transferencia.hpp"
#include "usbip/consumidor.hpp"
#include "usbip/mensagens.hpp"
#include "usbip/registro.hpp"

namespace tavrel::usbip {

// O vocabulário é o da camada de captura: a conclusão, o estado USBD e o tipo de transferência.
using usbdk::Conclusao;
using usbdk::Pendente;
using usbdk::TipoTransferencia;

class Aparelho {
public:
  virtual ~Aparelho() = default;
  // Inicia uma transferência e volta na hora. Controle: o buffer começa pelo setup.
  virtual Resultado<std::shared_ptr<Pendente>> Enviar(TipoTransferencia tipo, std::uint8_t endpoint,
                                                      bool in, std::span<const std::uint8_t> dados,
                                                      std::size_t tamanho) = 0;
  virtual Erro ResetPipe(std::uint8_t endpoint) = 0;
  virtual Erro SetAltsetting(int interface, int alternativa) = 0;
};

// Endereço do endpoint → tipo de transferência.
using TabelaEndpoints = std::map<std::uint8_t, TipoTransferencia>;

inline constexpr std::size_t MaximoEmAndamento = 256;
// Bytes de respostas juntas numa escrita, no máximo (o que passa disso sai em outra).
inline constexpr std::size_t MaiorLote = 256 * 1024;

class Sessao final : public Consumidor {
public:
  // As respostas são montadas e escritas só no fio da agenda, por escrita (vazia: conn.Write),
  // que ali não pode esperar (num fluxo, EscreverSemEsperar). A agenda vive mais que a sessão.
  Sessao(Conexao &conn, Agenda &agenda, Aparelho &ap, TabelaEndpoints eps, Registro *reg,
         std::uint16_t vid, Conexao::Escrita escrita = {});
  ~Sessao() override;
  Sessao(const Sessao &) = delete;
  Sessao &operator=(const Sessao &) = delete;

  // Consumidor: um comando inválido recusa o resto. O fim só vem depois que todas as
  // transferências iniciadas terminaram e foram respondidas; sem erro quando o par fechou
  // entre comandos.
  bool consumir(std::span<const std::uint8_t> b) override;
  void fimDaRemessa(const Conexao::Escrita &semEspera) override;
  void terminar(Erro leitura, std::function<void(Erro)> aoFim) override;
  // Uma resposta já montada (a do aperto de mão), na ordem das outras.
  void responderBytes(std::vector<std::uint8_t> b);

private:
  struct EmAndamento {
    std::shared_ptr<Pendente> p;
    std::uint32_t seq = 0;
    std::uint8_t endereco = 0;
    bool in = false;
    TipoTransferencia tipo = TipoTransferencia::Controle;
    std::chrono::steady_clock::time_point inicio;
    bool unlink = false;        // sob mu_
    std::uint32_t seqUnlnk = 0; // sob mu_
  };

  // Uma resposta a montar no fio da agenda: a de uma transferência concluída, ou (sem e) uma
  // imediata, só cabeçalho (unlink ou submit sem dados), ou bytes prontos; marca = true não
  // responde nada.
  struct Saida {
    std::shared_ptr<EmAndamento> e;
    bool unlink = false;
    bool marca = false;
    std::uint32_t seq = 0;
    std::int32_t status = 0;
    std::int32_t pacotes = PacotesNenhum;
    std::vector<std::uint8_t> bytes;
  };

  Erro tratar(Comando &c);
  void submeter(Comando &c);
  void iniciar(const Comando &c, TipoTransferencia tipo, std::uint8_t endereco, bool in,
               std::span<const std::uint8_t> buffer, std::size_t tamanho);
  // Pedidos de controle que o motor atende sem mandá-los ao aparelho; false para os outros.
  bool controleLocal(const Comando &c);
  // As chamadas ao aparelho que podem demorar (SET_INTERFACE, CLEAR_HALT) rodam em ordem fora
  // de quem trata os comandos, que pode estar sob a trava do fluxo (entrega direta), e fora da
  // agenda: nada mais passaria enquanto o aparelho não volta. A resposta sai com o status
  // devolvido.
  void aParte(std::uint32_t seq, std::function<std::int32_t()> chamada);
  void desfazer(const Comando &c);
  // Conta uma resposta devida: o fim da sessão espera que todas saiam.
  void devida();
  void responder(Saida s);
  // A única passagem entre fios: leva s ao fio da agenda, a não ser que já se esteja nele numa
  // remessa entregue direto e nada tenha ficado a caminho (a ordem das conclusões se mantém).
  void entregar(Saida s);
  // No fio da agenda: monta s (ou as de prontas_, em ordem) no lote.
  void montar(const Saida &s);
  void montarProntas();
  // No fio da agenda: escreve o lote e solta as respostas dele. Depois de terminar, a última
  // resposta chama aoFim_, o último ato da sessão.
  void despejar(const Conexao::Escrita &escrita);
  // Põe em saida a resposta (e a do unlink, se houve).
  void concluir(const std::shared_ptr<EmAndamento> &e, std::vector<std::uint8_t> &saida);
  bool naAgenda() const { return agenda_.nela(); }
  bool anotando() const { return reg_ != nullptr || depurar(); }
  template <class... A> void anotar(fmt::format_string<A...> f, A &&...args) {
    if (!anotando())
      return;
    anotarLinha(fmt::format(f, std::forward<A>(args)...));
  }
  void anotarLinha(const std::string &linha);

  Agenda &agenda_;
  Aparelho &ap_;
  TabelaEndpoints eps_;
  Registro *reg_;
  std::uint16_t vid_;
  Conexao::Escrita escrita_;

  // Guarda o analisador, falha_ e terminado_: as vias de consumir e terminar. Antes de mu_.
  std::mutex muConsumo_;
  Analisador analisador_;
  Erro falha_;
  bool terminado_ = false;

  // mu_ protege pendentes_, emVoo_ e os campos unlink/seqUnlnk; nunca é tomada junto com outra.
  std::mutex mu_;
  // Multimapa: um par que repete um seqnum ainda pendente não pode esconder uma transferência
  // do cancelamento do fim da sessão (que então esperaria por ela para sempre).
  std::unordered_multimap<std::uint32_t, std::shared_ptr<EmAndamento>> pendentes_;
  // Em andamento no aparelho (sob mu_): o limite de 256. Sai na conclusão, antes da resposta,
  // e conta também as de seqnum repetido.
  std::size_t emVoo_ = 0;

  // Saídas postadas na agenda que ainda não rodaram: com zero, quem está na agenda monta na
  // hora sem passar à frente de ninguém; a última a rodar escreve o lote.
  std::atomic<std::size_t> aCaminho_{0};

  // Só no fio da agenda: as saídas de uma remessa que corre nele, a montar no depois dela; o
  // lote em montagem (guarda a capacidade entre os lotes), quantas saídas ele solta e se uma
  // remessa entregue direto roda agora nele; depois de terminar, o resultado e quem o recebe.
  std::vector<Saida> prontas_;
  std::vector<std::uint8_t> lote_;
  std::size_t noLote_ = 0;
  bool remessa_ = false;
  bool terminando_ = false;
  Erro resultado_;
  std::function<void(Erro)> aoFim_;

  // Devidas e ainda não escritas: o fim da sessão espera que cheguem a zero.
  std::atomic<std::size_t> vivas_{0};

  // Por último: é destruída primeiro, e a sua tarefa usa os campos acima.
  FilaDeTarefas aParte_;
};

// "%x": bytes como hexadecimal minúsculo; com mais de n bytes, só os n primeiros e "…".
std::string hexCurto(std::span<const std::uint8_t> b, std::size_t n);

} // namespace tavrel::usbip

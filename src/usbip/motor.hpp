// Motor de pedidos: uma sessão por conexão importada. Lê os comandos URB em ordem, inicia
// cada transferência sem esperar por ela e responde quando o aparelho a conclui.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "comum/conexao.hpp"
#include "comum/erro.hpp"
#include "comum/sincronia.hpp"
#include "usbdk/transferencia.hpp"
#include "usbip/conexao.hpp"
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
// Respostas juntas numa escrita, no máximo (passa disso com uma resposta grande só).
inline constexpr std::size_t MaiorLote = 256 * 1024;

class Sessao {
public:
  Sessao(Conexao &conn, Aparelho &ap, TabelaEndpoints eps, Registro *reg, std::uint16_t vid);
  ~Sessao();
  Sessao(const Sessao &) = delete;
  Sessao &operator=(const Sessao &) = delete;

  // Laço de pedidos; sem erro quando o par fecha o fluxo entre comandos. Só volta depois que
  // todas as transferências iniciadas terminaram e foram respondidas.
  Erro laco(Leitor &r);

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

  // Concluídas à espera da resposta (entregues pela AoConcluir de cada transferência) e
  // respostas imediatas, já montadas.
  struct Saida {
    std::shared_ptr<EmAndamento> e;
    std::vector<std::uint8_t> resposta;
  };

  // Até o fim do fluxo ou um comando inválido.
  Erro lerComandos(Leitor &r);
  Erro tratar(Comando &c);
  void submeter(Comando &c);
  void iniciar(const Comando &c, TipoTransferencia tipo, std::uint8_t endereco, bool in,
               std::span<const std::uint8_t> buffer, std::size_t tamanho);
  // Pedidos de controle que o motor atende sem mandá-los ao aparelho; false para os outros.
  bool controleLocal(const Comando &c);
  // As chamadas ao aparelho que podem demorar (SET_INTERFACE, CLEAR_HALT) rodam em ordem fora
  // de quem trata os comandos, que pode estar sob a trava do fluxo (entrega direta): nada mais
  // passaria pelo fluxo enquanto o aparelho não volta. A resposta sai com o status devolvido.
  void aParte(std::uint32_t seq, std::function<std::int32_t()> chamada);
  void desfazer(const Comando &c);
  // Põe em saida a resposta (e a do unlink, se houve).
  void concluir(const std::shared_ptr<EmAndamento> &e, std::vector<std::uint8_t> &saida);
  void tarefaConclusoes();
  // Ao fim de cada remessa entregue direto, na tarefa que a recebeu: responde o que ficou
  // pronto nela sem acordar a tarefa das conclusões, pela escrita que não espera.
  void responderAqui(const Conexao::Escrita &semEspera);
  // Com muFila_: se ninguém escreve, tira a fila inteira para esta tarefa escrever.
  bool tomarVez(std::deque<Saida> &prontas);
  // Com escrevendo_: monta as respostas em lotes, escreve (por semEspera, se houver) e devolve
  // a vez.
  void escreverProntas(std::deque<Saida> &prontas, const Conexao::Escrita *semEspera);
  // As respostas saem por uma tarefa de cada vez (escrevendo_); as imediatas vão para a fila.
  void escrever(std::span<const std::uint8_t> b, const Conexao::Escrita *semEspera);
  void responder(std::vector<std::uint8_t> resposta);
  // Põe na fila e acorda a tarefa das conclusões, a não ser que responderAqui venha logo.
  void enfileirar(Saida s);
  bool anotando() const { return reg_ != nullptr || depurar(); }
  template <class... A> void anotar(fmt::format_string<A...> f, A &&...args) {
    if (!anotando())
      return;
    anotarLinha(fmt::format(f, std::forward<A>(args)...));
  }
  void anotarLinha(const std::string &linha);

  Conexao &conn_;
  Aparelho &ap_;
  TabelaEndpoints eps_;
  Registro *reg_;
  std::uint16_t vid_;

  // mu_ protege pendentes_ e os campos unlink/seqUnlnk; nunca é tomada junto com muFila_
  // fora de AoConcluir (que só toma muFila_).
  std::mutex mu_;
  // Multimapa: um par que repete um seqnum ainda pendente não pode esconder uma transferência
  // do cancelamento do fim da sessão (que então esperaria por ela para sempre).
  std::unordered_multimap<std::uint32_t, std::shared_ptr<EmAndamento>> pendentes_;
  // Em andamento no aparelho (sob mu_): o limite de 256. Sai na conclusão, antes da resposta,
  // e conta também as de seqnum repetido.
  std::size_t emVoo_ = 0;

  std::mutex muFila_;
  std::condition_variable cvFila_;
  std::deque<Saida> fila_;
  bool escrevendo_ = false; // uma tarefa tirou respostas da fila e ainda as escreve
  // Uma remessa entregue direto trata comandos agora: o que ficar pronto sai no responderAqui
  // do fim dela, sem acordar a tarefa das conclusões.
  bool naRemessa_ = false;
  // Respostas em montagem, de quem tem escrevendo_; guarda a capacidade entre os lotes.
  std::vector<std::uint8_t> lote_;
  bool encerrar_ = false;
  // Iniciadas (ou respostas na fila) e ainda não respondidas: o fim da sessão espera que
  // cheguem a zero.
  std::size_t vivas_ = 0;
  std::condition_variable cvVivas_; // com muFila_

  // Por último: é destruída primeiro, e a sua tarefa usa os campos acima.
  FilaDeTarefas aParte_;
};

// "%x": bytes como hexadecimal minúsculo; com mais de n bytes, só os n primeiros e "…".
std::string hexCurto(std::span<const std::uint8_t> b, std::size_t n);
std::string hex(std::span<const std::uint8_t> b);

} // namespace tavrel::usbip

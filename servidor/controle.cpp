// Sessão de controle em /ws: lê o "ola" e as mensagens, escreve a fila de cada nó.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "comum/log.hpp"
#include "servidor/rede.hpp"
#include "websocket/ponta_beast.hpp"

namespace tavrel::servidor {

using websocket::PontaWS;

namespace {

// The limit is handed to the socket before the handshake, so it already covers the first message.
constexpr std::size_t MaiorMensagem = 8 * 1024 * 1024;
// Counts waiting messages, not bytes. The message being written has already left the queue, so up
// to 256 can wait behind it.
constexpr std::size_t MaiorFila = 256;
constexpr auto PrazoOla = std::chrono::seconds(10);

// One control session. Two coroutines share it: executar reads for the whole session and escritor
// writes while there is something to send. Each holds a shared_ptr, so the object outlives
// whichever ends first.
class ConexaoControle : public Canal, public std::enable_shared_from_this<ConexaoControle> {
public:
  explicit ConexaoControle(std::unique_ptr<PontaWS> ws) : ws_(std::move(ws)) {}

  // Only queues the text; escritor sends it later, in order. Once closing has begun the text is
  // dropped silently.
  void enviar(std::string texto) override {
    if (encerrando_)
      return;
    if (fila_.size() >= MaiorFila) {
      // Quem não lê não segura memória do servidor: cai e recomeça do estado atual.
      logf("sessao de controle lenta demais: fechando");
      abortar();
      return;
    }
    fila_.push_back(std::move(texto));
    escrever();
  }

  // The first close wins and later codes are ignored. Messages already queued still go out,
  // because escritor empties the queue before it sends the close frame.
  void fechar(std::uint16_t codigo, std::string motivo) override {
    if (encerrando_)
      return;
    encerrando_ = true;
    codigo_ = codigo;
    motivo_ = std::move(motivo);
    escrever();
  }

  // Unlike fechar, this discards the queue and drops the connection without a close frame.
  void abortar() {
    encerrando_ = true;
    fila_.clear();
    ws_->derrubar();
  }

  asio::awaitable<void> executar(PedidoWS pedido, std::string endereco, Servico &sv) {
    auto self = shared_from_this();
    ws_->prazo(PrazoOla);
    ws_->limite(MaiorMensagem);
    ws_->fragmentar(false);
    if (co_await ws_->aceitar(pedido))
      co_return;
    pedido = {}; // o pedido de upgrade não fica na memória da sessão

    std::string texto;
    bool binaria = false;
    if (co_await ws_->ler(texto, binaria))
      co_return;
    ws_->semPrazo();
    ws_->ociosidade(std::chrono::seconds(sv.op.ocioso));

    // Returning right after fechar is fine: the writer it started owns a shared_ptr and still
    // sends the close frame.
    if (binaria) {
      fechar(1003, "mensagem binaria na sessao de controle");
      co_return;
    }
    // Zero means the router refused the session, so there is no link to feed or to report to saiu.
    ligacao_ = sv.roteador.ola(self, texto, endereco);
    std::string().swap(texto); // a memória de um "ola" grande não fica presa na sessão
    if (ligacao_ == 0) {
      co_await esperarFim();
      co_return;
    }
    websocket::ErroRede ec;
    while (!(ec = co_await ws_->ler(texto, binaria))) {
      // After fechar the loop keeps reading but ignores what arrives, until a read fails.
      if (!encerrando_) {
        if (!binaria)
          sv.roteador.mensagem(ligacao_, texto);
        else
          fechar(1003, "mensagem binaria na sessao de controle");
      }
      // Uma mensagem grande não deixa a sessão ociosa com memória presa.
      if (texto.capacity() > 16 * 1024)
        std::string().swap(texto);
    }
    if (websocket::grandeDemais(ec))
      logf("sessao de controle: mensagem maior que 8 MiB recusada");
    // Closing is marked before saiu, so anything sent to this channel while the router removes it
    // is dropped instead of starting a writer.
    encerrando_ = true;
    fila_.clear();
    sv.roteador.saiu(ligacao_);
  }

private:
  // Depois da recusa: lê até o outro lado fechar ou o prazo acabar.
  asio::awaitable<void> esperarFim() {
    ws_->prazo(PrazoOla);
    std::string texto;
    bool binaria = false;
    while (!co_await ws_->ler(texto, binaria)) {
    }
  }

  void escrever() {
    if (escrevendo_)
      return;
    // Set before the spawn, so a second message queued before the writer runs does not start
    // another. Two writers would overlap writes on the same socket.
    escrevendo_ = true;
    asio::co_spawn(ws_->executor(), escritor(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> escritor(std::shared_ptr<ConexaoControle> self) {
    websocket::ErroRede ec;
    while (!self->fila_.empty() && !ec) {
      // The text is moved out and erased before the await: while the write is suspended, enviar
      // may reallocate the vector and abortar may clear it, which would break a reference to the
      // front.
      std::string t = std::move(self->fila_.front());
      self->fila_.erase(self->fila_.begin());
      ec = co_await self->ws_->escrever(t, false);
    }
    if (ec)
      self->abortar();
    else if (self->encerrando_ && self->ws_->aberta())
      co_await self->ws_->fechar(self->codigo_, self->motivo_);
    // Cleared only after the close frame has gone out, so a fechar arriving during the last write
    // needs no new writer: this one sees encerrando_ when it resumes.
    self->escrevendo_ = false;
    if (!self->fila_.empty() && !self->encerrando_)
      self->escrever();
  }

  std::unique_ptr<PontaWS> ws_;
  std::vector<std::string> fila_;
  bool escrevendo_ = false;
  bool encerrando_ = false;
  std::uint16_t codigo_ = 1000;
  std::string motivo_;
  std::uint64_t ligacao_ = 0;
};

asio::awaitable<void> atender(std::unique_ptr<PontaWS> ws, PedidoWS pedido, std::string endereco,
                              Servico &sv) {
  auto c = std::make_shared<ConexaoControle>(std::move(ws));
  co_await c->executar(std::move(pedido), std::move(endereco), sv);
}

} // namespace

asio::awaitable<void> atenderControle(FluxoTcp s, PedidoWS pedido, std::string endereco,
                                      Servico &sv) {
  return atender(PontaWS::Nova(std::move(s)), std::move(pedido), std::move(endereco), sv);
}

asio::awaitable<void> atenderControle(FluxoTls s, PedidoWS pedido, std::string endereco,
                                      Servico &sv) {
  return atender(PontaWS::Nova(std::move(s)), std::move(pedido), std::move(endereco), sv);
}

} // namespace tavrel::servidor

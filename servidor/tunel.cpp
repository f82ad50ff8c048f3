// Túneis: junta os dois lados de (sessão, canal) e repassa cada mensagem como veio.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "comum/log.hpp"
#include "servidor/rede.hpp"

namespace tavrel::servidor {

namespace websocket = beast::websocket;
using asio::use_awaitable;

namespace {
constexpr std::size_t MaiorMensagem = 8 * 1024 * 1024;
// Um pedaço por vez em cada sentido: a memória do túnel não depende do tamanho das mensagens.
constexpr std::size_t TamanhoPedaco = 64 * 1024;
} // namespace

// Um lado conectado de um túnel, com o tipo de conexão apagado.
struct Tuneis::Ponta {
  Ponta(asio::any_io_executor ex, ConsultaTunel c) : espera(ex), consulta(std::move(c)) {}
  virtual ~Ponta() = default;
  // Lê um pedaço da mensagem atual; `inicio` diz se é o primeiro pedaço de uma mensagem.
  virtual asio::awaitable<std::size_t> ler(asio::mutable_buffer b,
                                           boost::system::error_code &ec) = 0;
  virtual bool fimDaMensagem() const = 0;
  virtual bool binaria() const = 0;
  virtual asio::awaitable<void> escrever(bool binaria, bool inicio, bool fim, asio::const_buffer b,
                                         boost::system::error_code &ec) = 0;
  virtual void fechar() = 0;

  asio::steady_timer espera;
  ConsultaTunel consulta;
  std::weak_ptr<Ponta> parceiro;
  bool pareada = false;
  bool encerrada = false;
};

struct Tuneis::Par {
  std::shared_ptr<Ponta> lados[2];
};

namespace {

template <class S> struct PontaWS : Tuneis::Ponta {
  PontaWS(websocket::stream<S> w, ConsultaTunel c)
      : Ponta(w.get_executor(), std::move(c)), ws(std::move(w)) {}

  asio::awaitable<std::size_t> ler(asio::mutable_buffer b, boost::system::error_code &ec) override {
    co_return co_await ws.async_read_some(b, asio::redirect_error(use_awaitable, ec));
  }
  bool fimDaMensagem() const override { return ws.is_message_done(); }
  bool binaria() const override { return ws.got_binary(); }
  asio::awaitable<void> escrever(bool bin, bool inicio, bool fim, asio::const_buffer b,
                                 boost::system::error_code &ec) override {
    if (inicio)
      ws.binary(bin);
    co_await ws.async_write_some(fim, b, asio::redirect_error(use_awaitable, ec));
  }
  void fechar() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(asio::socket_base::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  websocket::stream<S> ws;
};

template <class S>
asio::awaitable<std::shared_ptr<Tuneis::Ponta>> aceitarTunel(S s, PedidoWS pedido, ConsultaTunel c,
                                                             std::chrono::seconds ocioso) {
  websocket::stream<S> ws(std::move(s));
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(15));
  ws.read_message_max(MaiorMensagem);
  ws.auto_fragment(false);
  boost::system::error_code ec;
  co_await ws.async_accept(pedido, asio::redirect_error(use_awaitable, ec));
  if (ec)
    co_return nullptr;
  beast::get_lowest_layer(ws).expires_never();
  auto op = websocket::stream_base::timeout::suggested(beast::role_type::server);
  op.idle_timeout = ocioso;
  op.keep_alive_pings = true;
  ws.set_option(op);
  co_return std::make_shared<PontaWS<S>>(std::move(ws), std::move(c));
}

} // namespace

Tuneis::Tuneis(Central &central, std::chrono::seconds espera, std::chrono::seconds ocioso)
    : central_(central), espera_(espera), ocioso_(ocioso) {}

Tuneis::~Tuneis() = default;

std::size_t Tuneis::pares() const { return pares_.size(); }

asio::awaitable<void> Tuneis::atender(FluxoTcp s, PedidoWS pedido, ConsultaTunel c) {
  auto p = co_await aceitarTunel(std::move(s), std::move(pedido), std::move(c), ocioso_);
  if (p)
    co_await parearERetransmitir(std::move(p));
}

asio::awaitable<void> Tuneis::atender(FluxoTls s, PedidoWS pedido, ConsultaTunel c) {
  auto p = co_await aceitarTunel(std::move(s), std::move(pedido), std::move(c), ocioso_);
  if (p)
    co_await parearERetransmitir(std::move(p));
}

void Tuneis::encerrar(const std::shared_ptr<Ponta> &p) {
  if (p->encerrada)
    return;
  p->encerrada = true;
  p->espera.cancel();
  p->fechar();
  auto chave = std::make_pair(p->consulta.sessao, p->consulta.canal);
  auto it = pares_.find(chave);
  if (it != pares_.end()) {
    auto &lado = it->second->lados[static_cast<int>(p->consulta.lado)];
    if (lado == p)
      lado.reset();
    if (!it->second->lados[0] && !it->second->lados[1])
      pares_.erase(it);
  }
  // Um lado que cai derruba o outro: os dois redisca e refazem o aperto de mão.
  if (auto outro = p->parceiro.lock())
    encerrar(outro);
}

void Tuneis::encerrarSessao(const std::string &sessao) {
  std::vector<std::shared_ptr<Ponta>> fechar;
  for (auto it = pares_.lower_bound({sessao, 0}); it != pares_.end() && it->first.first == sessao;
       ++it)
    for (auto &l : it->second->lados)
      if (l)
        fechar.push_back(l);
  for (auto &p : fechar)
    encerrar(p);
}

asio::awaitable<void> Tuneis::parearERetransmitir(std::shared_ptr<Ponta> p) {
  // A sessão pode ter acabado durante o aperto de mão do WebSocket.
  if (!central_.sessaoViva(p->consulta.sessao)) {
    p->fechar();
    co_return;
  }
  const int eu = static_cast<int>(p->consulta.lado);
  auto &par = pares_[{p->consulta.sessao, p->consulta.canal}];
  if (!par)
    par = std::make_unique<Par>();
  if (auto antigo = par->lados[eu]) {
    // Uma conexão nova do mesmo lado substitui a antiga (e o par dela).
    encerrar(antigo);
  }
  auto &parNovo = pares_[{p->consulta.sessao, p->consulta.canal}];
  if (!parNovo)
    parNovo = std::make_unique<Par>();
  parNovo->lados[eu] = p;
  auto outro = parNovo->lados[1 - eu];
  if (outro && !outro->pareada && !outro->encerrada) {
    p->parceiro = outro;
    outro->parceiro = p;
    p->pareada = outro->pareada = true;
    outro->espera.cancel();
  } else {
    if (p->consulta.lado == Lado::Tecnico)
      central_.tunelDoTecnico(p->consulta.sessao, p->consulta.canal); // chama o dono
    p->espera.expires_after(espera_);
    boost::system::error_code ec;
    co_await p->espera.async_wait(asio::redirect_error(use_awaitable, ec));
    if (!p->pareada || p->encerrada) {
      encerrar(p);
      co_return;
    }
  }

  // Lê de mim, escreve no parceiro: o próximo pedaço só é lido depois que o anterior saiu.
  auto buf = std::make_unique<char[]>(TamanhoPedaco);
  bool inicio = true;
  boost::system::error_code ec;
  while (!p->encerrada) {
    std::size_t n = co_await p->ler(asio::buffer(buf.get(), TamanhoPedaco), ec);
    if (ec)
      break;
    auto outroAgora = p->parceiro.lock();
    if (!outroAgora || outroAgora->encerrada)
      break;
    const bool fim = p->fimDaMensagem();
    if (n == 0 && !fim)
      continue;
    co_await outroAgora->escrever(p->binaria(), inicio, fim, asio::buffer(buf.get(), n), ec);
    if (ec)
      break;
    inicio = fim;
  }
  encerrar(p);
}

} // namespace tavrel::servidor

// Túneis: junta os dois lados de (sessão, canal) e repassa cada mensagem como veio. O aceite do
// WebSocket é do Beast; depois dele cada lado fica com o socket e o TLS em buffers de memória:
// o que uma leitura traz de um lado vira quadros do outro no mesmo passo, e sai num só envio
// (o Beast mandaria cabeçalho e cada registro TLS separados, e cada envio acorda o agente).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "comum/log.hpp"
#include "servidor/rede.hpp"
#include "websocket/quadro.hpp"
#include "websocket/tls_memoria.hpp"

namespace tavrel::servidor {

namespace bws = beast::websocket;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
constexpr std::size_t MaiorMensagem = 8 * 1024 * 1024;
// Uma leitura por vez em cada lado; com mais que LimiteFila esperando o socket de um dos lados,
// a leitura para até lá esvaziar: a memória do túnel não depende do tamanho das mensagens nem
// de um lado que manda pings sem ler os pongs. O buffer de leitura começa pequeno e cresce na
// primeira leitura que o enche: túneis ociosos ocupam pouco, e os de vazão alta leem de uma
// vez o que chegou (menos leituras, decifrações e envios por MiB).
constexpr std::size_t LeituraInicial = 64 * 1024;
constexpr std::size_t LeituraMaior = 256 * 1024;
constexpr std::size_t LimiteFila = 256 * 1024;
} // namespace

// Um lado conectado de um túnel. Tudo na thread do io_context.
struct Tuneis::Ponta : std::enable_shared_from_this<Tuneis::Ponta> {
  Ponta(tcp::socket s, websocket::TlsMemoria t, ConsultaTunel c, std::chrono::seconds ocioso)
      : espera(s.get_executor()), consulta(std::move(c)), sock_(std::move(s)), tls_(std::move(t)),
        vigia_(sock_.get_executor()), ocioso_(ocioso) {}

  // Pareada: começa a ler e a vigiar o silêncio do outro lado.
  void iniciar() {
    ler();
    vigiar();
  }

  void fechar() {
    espera.cancel();
    vigia_.cancel();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  asio::steady_timer espera;
  ConsultaTunel consulta;
  std::weak_ptr<Ponta> parceiro;
  bool pareada = false;
  bool encerrada = false;
  std::function<void()> aoCair; // Tuneis::encerrar desta ponta

private:
  void ler() {
    sock_.async_read_some(
        asio::buffer(buf_),
        [eu = shared_from_this()](error_code ec, std::size_t n) { eu->lido(ec, n); });
  }

  void lido(error_code ec, std::size_t n) {
    if (encerrada)
      return;
    auto outro = parceiro.lock();
    if (ec || !outro || outro->encerrada)
      return cair();
    claro_.clear();
    if (tls_.decifrar(claro_, std::span(buf_.data(), n)) != websocket::TlsMemoria::Situacao::Ok)
      return cair();
    if (n == buf_.size() && n < LeituraMaior)
      buf_.resize(LeituraMaior);
    recebeu_ = true;
    pingou_ = false;
    controles_.clear();
    Erro e = leitor_.Consumir(
        std::span(reinterpret_cast<std::uint8_t *>(claro_.data()), claro_.size()),
        [&](const websocket::Leitor::Pedaco &p) {
          const std::span<const std::uint8_t> partes[] = {p.dados};
          websocket::Montar(outro->claroSaida_, p.inicio ? p.tipo : websocket::Continuacao, partes,
                            std::nullopt, p.fim);
        },
        controles_);
    if (e) {
      logf("tunel: {}; fechando os dois lados", e.texto());
      return cair();
    }
    bool fechou = false;
    for (auto &c : controles_) {
      if (c.op == websocket::Pong)
        continue;
      // Ping: pong com a mesma carga. Fechamento: a resposta devolve o código, e acabou.
      const std::span<const std::uint8_t> partes[] = {
          std::span(reinterpret_cast<const std::uint8_t *>(c.carga.data()),
                    c.op == websocket::Fechamento ? std::min<std::size_t>(c.carga.size(), 2)
                                                  : c.carga.size())};
      websocket::Montar(claroSaida_, c.op == websocket::Ping ? websocket::Pong : c.op, partes,
                        std::nullopt);
      fechou = fechou || c.op == websocket::Fechamento;
    }
    outro->despejar();
    despejar();
    if (encerrada || fechou)
      return cair();
    // Com o outro lado (ou este, de pongs) atrasado, a leitura espera a fila esvaziar.
    pausada_ = true;
    retomar();
  }

  bool filasCurtas() const {
    auto outro = parceiro.lock();
    return saida_.size() <= LimiteFila && (!outro || outro->saida_.size() <= LimiteFila);
  }

  void retomar() {
    if (pausada_ && !encerrada && filasCurtas()) {
      pausada_ = false;
      ler();
    }
  }

  // Cifra os quadros pendentes e manda o que o socket aceitar agora.
  void despejar() {
    if (encerrada)
      return;
    // Sem quadros, cifrar só puxa o que o próprio TLS tiver a mandar.
    if (!tls_.cifrar(claroSaida_, saida_))
      return cair();
    claroSaida_.clear();
    if (!esperandoSocket_)
      enviar();
  }

  void enviar() {
    while (!saida_.empty()) {
      error_code ec;
      std::size_t n = sock_.send(asio::buffer(saida_), 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        esperandoSocket_ = true;
        sock_.async_wait(tcp::socket::wait_write, [eu = shared_from_this()](error_code ec) {
          eu->esperandoSocket_ = false;
          if (eu->encerrada)
            return;
          if (ec)
            return eu->cair();
          eu->enviar();
        });
        return;
      }
      if (ec)
        return cair();
      saida_.erase(0, n);
    }
    retomar();
    if (auto outro = parceiro.lock())
      outro->retomar();
  }

  // Sem nada do outro lado por metade do tempo ocioso, um ping; por mais metade, fecha.
  void vigiar() {
    vigia_.expires_after(ocioso_ / 2);
    vigia_.async_wait([eu = shared_from_this()](error_code ec) {
      if (ec || eu->encerrada)
        return;
      if (eu->recebeu_ || eu->pausada_) {
        eu->recebeu_ = false;
      } else if (eu->pingou_) {
        return eu->cair();
      } else {
        eu->pingou_ = true;
        websocket::Montar(eu->claroSaida_, websocket::Ping, {}, std::nullopt);
        eu->despejar();
      }
      eu->vigiar();
    });
  }

  void cair() {
    if (!encerrada && aoCair)
      aoCair();
  }

  tcp::socket sock_;
  websocket::TlsMemoria tls_;
  websocket::Leitor leitor_{MaiorMensagem, true};
  std::vector<websocket::Leitor::Controle> controles_;
  std::vector<char> buf_ = std::vector<char>(LeituraInicial);
  std::string claro_;      // o que a última leitura decifrou
  std::string claroSaida_; // quadros para este lado, ainda por cifrar
  std::string saida_;      // cifrado, esperando o socket
  bool esperandoSocket_ = false;
  bool pausada_ = false; // sem ler até as filas esvaziarem
  asio::steady_timer vigia_;
  std::chrono::seconds ocioso_;
  bool recebeu_ = false, pingou_ = false;
};

struct Tuneis::Par {
  std::shared_ptr<Ponta> lados[2];
};

namespace {

// Depois do aceite: o socket sai do Beast; com TLS, o mesmo SSL passa a BIOs de memória. Um
// cliente que mandou dados antes da resposta do upgrade deixaria bytes nos buffers antigos:
// recusado.
std::optional<std::pair<tcp::socket, websocket::TlsMemoria>> soltar(bws::stream<FluxoTcp> &ws) {
  return std::pair{beast::get_lowest_layer(ws).release_socket(), websocket::TlsMemoria()};
}

std::optional<std::pair<tcp::socket, websocket::TlsMemoria>> soltar(bws::stream<FluxoTls> &ws) {
  SSL *ssl = ws.next_layer().native_handle();
  if (SSL_has_pending(ssl) || !SSL_up_ref(ssl))
    return std::nullopt;
  websocket::TlsMemoria t(ssl);
  return std::pair{beast::get_lowest_layer(ws).release_socket(), std::move(t)};
}

template <class S>
asio::awaitable<std::shared_ptr<Tuneis::Ponta>> aceitarTunel(S s, PedidoWS pedido, ConsultaTunel c,
                                                             std::chrono::seconds ocioso) {
  bws::stream<S> ws(std::move(s));
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(15));
  boost::system::error_code ec;
  co_await ws.async_accept(pedido, asio::redirect_error(use_awaitable, ec));
  if (ec)
    co_return nullptr;
  beast::get_lowest_layer(ws).expires_never();
  auto solto = soltar(ws);
  if (!solto)
    co_return nullptr;
  solto->first.non_blocking(true, ec);
  if (ec)
    co_return nullptr;
  co_return std::make_shared<Tuneis::Ponta>(std::move(solto->first), std::move(solto->second),
                                            std::move(c), ocioso);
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
  p->aoCair = [this, fraco = std::weak_ptr(p)] {
    if (auto q = fraco.lock())
      encerrar(q);
  };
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

  p->iniciar();
}

} // namespace tavrel::servidor

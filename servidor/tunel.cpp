// Túneis: junta os dois lados de (sessão, canal) e repassa cada mensagem como veio. Cada lado é
// uma corrotina do aceite ao fechamento. Desde o aceite o lado fica com o socket e o TLS em
// buffers de memória: o que uma leitura traz de um lado vira quadros do outro no mesmo passo, e
// sai num só envio (cabeçalho e cada registro TLS em envios separados acordariam o agente a cada
// um).
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "comum/log.hpp"
#include "servidor/rede.hpp"
#include "servidor/tunel_aceite.hpp"
#include "websocket/quadro.hpp"
#include "websocket/tls_memoria.hpp"

namespace tavrel::servidor {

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

template <class T> std::string_view vista(const T &v) { return {v.data(), v.size()}; }
} // namespace

// Um lado conectado de um túnel. Tudo na thread do io_context.
struct Tuneis::Ponta : std::enable_shared_from_this<Tuneis::Ponta> {
  Ponta(tcp::socket s, websocket::TlsMemoria t, ConsultaTunel c, std::chrono::seconds ocioso)
      : consulta(std::move(c)), sock_(std::move(s)), tls_(std::move(t)),
        sinal_(sock_.get_executor()), vigia_(sock_.get_executor()), ocioso_(ocioso) {}

  void fechar() {
    sinal_.cancel();
    vigia_.cancel();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }

  // A corrotina deste lado espera (o par ou as filas) até o prazo ou até alguém chamar acordar;
  // quem dorme confere de novo o que esperava ao acordar.
  asio::awaitable<void> dormir(std::chrono::steady_clock::time_point ate) {
    sinal_.expires_at(ate);
    error_code ec;
    co_await sinal_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  void acordar() { sinal_.cancel(); }

  // Texto pronto (a resposta do upgrade) para este lado.
  void responder(std::string texto) {
    claroSaida_ = std::move(texto);
    despejar();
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

  // Pareada: lê deste lado e repassa ao outro até um dos dois cair.
  asio::awaitable<void> repassar() {
    vigiar();
    while (!encerrada) {
      // Com o outro lado (ou este, de pongs) atrasado, a leitura espera a fila esvaziar.
      while (!encerrada && !filasCurtas()) {
        pausada_ = true;
        co_await dormir(std::chrono::steady_clock::time_point::max());
      }
      pausada_ = false;
      if (encerrada)
        break;
      error_code ec;
      std::size_t n = co_await sock_.async_read_some(asio::buffer(buf_),
                                                     asio::redirect_error(use_awaitable, ec));
      if (encerrada || !lido(ec, n))
        break;
    }
    cair();
  }

  ConsultaTunel consulta;
  std::weak_ptr<Ponta> parceiro;
  bool pareada = false;
  bool encerrada = false;
  std::function<void()> aoCair; // Tuneis::encerrar desta ponta

private:
  // Uma leitura: decifra, repassa as mensagens ao outro lado e responde os controles; falso
  // quando o túnel acabou.
  bool lido(error_code ec, std::size_t n) {
    auto outro = parceiro.lock();
    if (ec || !outro || outro->encerrada)
      return false;
    claro_.clear();
    if (tls_.decifrar(claro_, std::span(buf_.data(), n)) != websocket::TlsMemoria::Situacao::Ok)
      return false;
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
      return false;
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
    return !encerrada && !fechou;
  }

  bool filasCurtas() const {
    auto outro = parceiro.lock();
    return saida_.size() <= LimiteFila && (!outro || outro->saida_.size() <= LimiteFila);
  }

  // Envia até o socket não aceitar mais; o resto sai numa só espera de escrita por vez.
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
    // As filas esvaziaram: a leitura parada (deste lado ou do outro) segue.
    acordar();
    if (auto outro = parceiro.lock())
      outro->acordar();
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
  asio::steady_timer sinal_;
  asio::steady_timer vigia_;
  std::chrono::seconds ocioso_;
  bool recebeu_ = false, pingou_ = false;
};

struct Tuneis::Par {
  std::shared_ptr<Ponta> lados[2];
};

namespace {

// O socket sai do fluxo; com TLS, o mesmo SSL passa a BIOs de memória. Um cliente que mandou
// dados depois do pedido de upgrade deixaria bytes nos buffers antigos: recusado.
std::optional<std::pair<tcp::socket, websocket::TlsMemoria>> soltar(FluxoTcp &s) {
  return std::pair{s.release_socket(), websocket::TlsMemoria()};
}

std::optional<std::pair<tcp::socket, websocket::TlsMemoria>> soltar(FluxoTls &s) {
  SSL *ssl = s.native_handle();
  if (SSL_has_pending(ssl) || !SSL_up_ref(ssl))
    return std::nullopt;
  websocket::TlsMemoria t(ssl);
  return std::pair{beast::get_lowest_layer(s).release_socket(), std::move(t)};
}

// O pedido já foi lido: confere o upgrade e responde (101 ou a recusa) pelo TLS em memória.
template <class S>
std::shared_ptr<Tuneis::Ponta> aceitarTunel(S &s, const PedidoWS &pedido, ConsultaTunel c,
                                            std::chrono::seconds ocioso) {
  auto r = responderUpgrade({.metodo = vista(pedido.method_string()),
                             .versao = pedido.version(),
                             .host = vista(pedido[http::field::host]),
                             .conexao = vista(pedido[http::field::connection]),
                             .upgrade = vista(pedido[http::field::upgrade]),
                             .chave = vista(pedido[http::field::sec_websocket_key]),
                             .versaoWS = vista(pedido[http::field::sec_websocket_version])});
  auto solto = soltar(s);
  if (!solto)
    return nullptr;
  error_code ec;
  solto->first.non_blocking(true, ec);
  if (ec)
    return nullptr;
  auto p = std::make_shared<Tuneis::Ponta>(std::move(solto->first), std::move(solto->second),
                                           std::move(c), ocioso);
  p->responder(std::move(r.texto));
  if (!r.aceito) {
    p->fechar();
    return nullptr;
  }
  return p;
}

} // namespace

Tuneis::Tuneis(Roteador &roteador, std::chrono::seconds espera, std::chrono::seconds ocioso)
    : roteador_(roteador), espera_(espera), ocioso_(ocioso) {}

Tuneis::~Tuneis() = default;

std::size_t Tuneis::pares() const { return pares_.size(); }

asio::awaitable<void> Tuneis::atender(FluxoTcp s, PedidoWS pedido, ConsultaTunel c) {
  auto p = aceitarTunel(s, pedido, std::move(c), ocioso_);
  pedido = {}; // o pedido de upgrade não fica na memória do túnel
  if (p)
    co_await parearERetransmitir(std::move(p));
}

asio::awaitable<void> Tuneis::atender(FluxoTls s, PedidoWS pedido, ConsultaTunel c) {
  auto p = aceitarTunel(s, pedido, std::move(c), ocioso_);
  pedido = {}; // o pedido de upgrade não fica na memória do túnel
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
  // A sessão pode ter acabado durante o aceite.
  if (!roteador_.sessaoViva(p->consulta.sessao)) {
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
    outro->acordar();
    // Com várias instâncias, diz onde o balanceador juntou os dois lados.
    logf("tunel {}… canal {}: lados juntos", p->consulta.sessao.substr(0, 8), p->consulta.canal);
  } else {
    if (p->consulta.lado == Lado::Tecnico)
      roteador_.tunelDoTecnico(p->consulta.sessao, p->consulta.canal); // chama o dono
    const auto limite = std::chrono::steady_clock::now() + espera_;
    while (!p->pareada && !p->encerrada && std::chrono::steady_clock::now() < limite)
      co_await p->dormir(limite);
    if (!p->pareada || p->encerrada) {
      encerrar(p);
      co_return;
    }
  }
  co_await p->repassar();
}

} // namespace tavrel::servidor

// O cliente WebSocket do agente (a sessão de controle e o transporte do túnel) contra um
// servidor WebSocket de verdade (Beast) no mesmo processo, em ws:// e em wss:// com o
// certificado fixado.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gtest/gtest.h>

#include "agente/tunel.hpp"
#include "agente/ws.hpp"
#include "certificado.hpp"
#include "comum/linha.hpp"
#include "comum/sincronia.hpp"
#include "discar.hpp"
#include "websocket/ponta_beast.hpp"

using namespace tavrel;
using namespace tavrel::agente;
using namespace std::chrono_literals;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tavrel::websocket::PontaWS;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto comTupla = asio::as_tuple(asio::use_awaitable);
// Mais que qualquer operação no loopback leva; só evita que um defeito trave o teste.
constexpr auto Folga = 10s;

struct Recebida {
  std::string dados;
  bool binaria = false;
};

// O lado do servidor de uma conexão aceita. As operações rodam na linha de E/S do servidor e
// voltam quando terminam.
class Lado {
public:
  Lado(asio::io_context &ioc, std::unique_ptr<PontaWS> ws) : ioc_(ioc), ws_(std::move(ws)) {}

  PontaWS &ws() { return *ws_; }

  // Uma mensagem inteira, ou um pedaço dela (fim falso: a mensagem segue no próximo pedaço).
  bool escrever(std::string dados, bool binaria, bool fim = true) {
    return rodar([this, dados = std::move(dados), binaria, fim]() -> asio::awaitable<bool> {
      co_return !co_await ws_->escrever(dados, binaria, fim);
    });
  }
  // true quando o outro lado respondeu o fechamento.
  bool fechar(std::uint16_t codigo, std::string motivo) {
    return rodar([this, codigo, motivo = std::move(motivo)]() -> asio::awaitable<bool> {
      co_return !co_await ws_->fechar(codigo, motivo);
    });
  }

  // A próxima mensagem do agente; nada no prazo ou quando a conexão acabou.
  std::optional<Recebida> ler(Duracao limite = Folga) {
    std::unique_lock t(mu_);
    cv_.wait_for(t, limite, [&] { return !recebidas_.empty() || acabou_; });
    if (recebidas_.empty())
      return std::nullopt;
    Recebida r = std::move(recebidas_.front());
    recebidas_.pop_front();
    return r;
  }
  // Espera a leitura do servidor acabar (true quando acabou no prazo).
  bool acabou(Duracao limite = Folga) {
    std::unique_lock t(mu_);
    return cv_.wait_for(t, limite, [&] { return acabou_; });
  }
  // O fechamento que o agente mandou, se mandou (depois de acabou).
  std::optional<PontaWS::Fechamento> fechamento() {
    std::lock_guard t(mu_);
    return fechamento_;
  }

  asio::awaitable<void> lerAteAcabar() {
    Recebida r;
    for (;;) {
      if (auto ec = co_await ws_->ler(r.dados, r.binaria)) {
        acabar(tavrel::websocket::fechadaPeloOutro(ec) ? std::optional(ws_->recebido())
                                                       : std::nullopt);
        co_return;
      }
      {
        std::lock_guard t(mu_);
        recebidas_.push_back(std::move(r));
      }
      cv_.notify_all();
    }
  }

private:
  void acabar(std::optional<PontaWS::Fechamento> fechamento) {
    {
      std::lock_guard t(mu_);
      fechamento_ = std::move(fechamento);
      acabou_ = true;
    }
    cv_.notify_all();
  }
  template <class F> bool rodar(F f) {
    auto r = asio::co_spawn(ioc_, std::move(f), asio::use_future);
    return r.wait_for(Folga) == std::future_status::ready && r.get();
  }

  asio::io_context &ioc_;
  std::unique_ptr<PontaWS> ws_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Recebida> recebidas_;
  std::optional<PontaWS::Fechamento> fechamento_;
  bool acabou_ = false;
};

// Servidor WebSocket de uma porta do loopback. Com TLS, um certificado descartável que o
// cliente do teste fixa pelo digest.
class Servidor {
public:
  explicit Servidor(bool tls) : tls_(tls) {
    if (tls) {
      auto c = tavrel::teste::GerarCertificado();
      digest_ = c.digest;
      ctx_.use_certificate_chain(asio::buffer(c.certPem));
      ctx_.use_private_key(asio::buffer(c.chavePem), ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    aceitador_.open(ep.protocol());
    aceitador_.bind(ep);
    aceitador_.listen();
    porta_ = aceitador_.local_endpoint().port();
    asio::co_spawn(ioc_, aceitarSempre(), asio::detached);
    linha_ = std::thread([this] { ioc_.run(); });
  }

  ~Servidor() {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      aceitador_.close(ec);
      ioc_.stop();
    });
    linha_.join();
  }

  std::string url(std::string_view caminho = "/ws") const {
    return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(porta_) +
           std::string(caminho);
  }
  // Com TLS, o cliente do programa fixado no certificado deste servidor.
  ClienteHTTP cliente() const { return ClienteHTTP(0s, digest_); }

  // Os próximos upgrades recebem esta resposta comum (status 0: aceita).
  void recusar(int status, std::string corpo) {
    std::lock_guard t(mu_);
    recusa_ = {status, std::move(corpo)};
  }

  std::shared_ptr<Lado> aceitar() {
    std::unique_lock t(mu_);
    cv_.wait_for(t, Folga, [&] { return !aceitos_.empty(); });
    if (aceitos_.empty())
      return nullptr;
    auto l = aceitos_.front();
    aceitos_.pop_front();
    return l;
  }

private:
  asio::awaitable<void> aceitarSempre() {
    for (;;) {
      auto [ec, sock] = co_await aceitador_.async_accept(comTupla);
      if (ec)
        co_return;
      if (tls_)
        asio::co_spawn(ioc_, apertarMaos(std::move(sock)), asio::detached);
      else
        asio::co_spawn(ioc_, atender(beast::tcp_stream(std::move(sock))), asio::detached);
    }
  }

  asio::awaitable<void> apertarMaos(tcp::socket sock) {
    beast::ssl_stream<beast::tcp_stream> s(std::move(sock), ctx_);
    if (auto [ec] = co_await s.async_handshake(ssl::stream_base::server, comTupla); !ec)
      co_await atender(std::move(s));
  }

  template <class S> asio::awaitable<void> atender(S s) {
    beast::flat_buffer buf;
    http::request<http::string_body> pedido;
    if (auto [ec, n] = co_await http::async_read(s, buf, pedido, comTupla); ec)
      co_return;
    RespostaHTTP recusa;
    {
      std::lock_guard t(mu_);
      recusa = recusa_;
    }
    if (recusa.status != 0) {
      http::response<http::string_body> r{static_cast<http::status>(recusa.status), 11};
      r.body() = recusa.corpo;
      r.keep_alive(false);
      r.prepare_payload();
      co_await http::async_write(s, r, comTupla);
      beast::error_code ec;
      beast::get_lowest_layer(s).socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    auto l = std::make_shared<Lado>(ioc_, PontaWS::Nova(std::move(s)));
    if (co_await l->ws().aceitar(pedido))
      co_return;
    {
      std::lock_guard t(mu_);
      aceitos_.push_back(l);
    }
    cv_.notify_all();
    co_await l->lerAteAcabar();
  }

  const bool tls_;
  std::string digest_;
  asio::io_context ioc_;
  ssl::context ctx_{ssl::context::tls_server};
  tcp::acceptor aceitador_{ioc_};
  std::uint16_t porta_ = 0;
  std::thread linha_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Lado>> aceitos_;
  RespostaHTTP recusa_;
};

struct Par {
  std::unique_ptr<ConexaoWS> ws;
  std::shared_ptr<Lado> lado;
};

// Chama f numa tarefa à parte e diz se ela voltou em até limite.
template <class F> auto emParalelo(F f) { return std::async(std::launch::async, std::move(f)); }
template <class T> bool voltou(std::future<T> &f, Duracao limite = 2s) {
  return f.wait_for(limite) == std::future_status::ready;
}

// Só dá tempo de a leitura da outra tarefa ficar de fato parada esperando; o resultado
// esperado não depende disso, só a força do teste.
void deixarBloquear() { std::this_thread::sleep_for(100ms); }

class ContratoWS : public ::testing::TestWithParam<bool> {
protected:
  Par discar() {
    auto c = ConexaoWS::Discar(linha, srv.cliente(), srv.url(), 5s);
    EXPECT_TRUE(c) << c.erro().texto();
    if (!c)
      return {};
    return {std::move(*c), srv.aceitar()};
  }

  // Antes das conexões, que rodam nela: destruída depois delas.
  LinhaES linha;
  Servidor srv{GetParam()};
};

TEST_P(ContratoWS, TextoEBinarioChegamComoForamNosDoisSentidos) {
  struct Caso {
    std::string nome, dados;
    bool binaria;
  } casos[] = {
      {"texto vazio", "", false},
      {"texto UTF-8", "ação ✓ {\"tipo\":\"ola\"}", false},
      {"binaria com zeros", std::string("\0\x01\xff\0", 4), true},
      {"binaria vazia", "", true},
      // Maior que o buffer de leitura do cliente e partida em quadros pelo servidor.
      {"binaria grande", std::string(600 * 1024, '\x7f'), true},
  };
  auto [ws, lado] = discar();
  ASSERT_TRUE(ws && lado);
  for (const auto &c : casos) {
    ASSERT_FALSE(ws->Escrever(c.dados, c.binaria, 5s)) << c.nome;
    auto r = lado->ler();
    ASSERT_TRUE(r) << c.nome;
    EXPECT_EQ(r->dados, c.dados) << c.nome;
    EXPECT_EQ(r->binaria, c.binaria) << c.nome;

    ASSERT_TRUE(lado->escrever(c.dados, c.binaria)) << c.nome;
    auto m = ws->Ler({}, 5s);
    ASSERT_TRUE(m) << c.nome << ": " << m.erro().texto();
    EXPECT_EQ(m->dados, c.dados) << c.nome;
    EXPECT_EQ(m->binaria, c.binaria) << c.nome;
  }
}

// Uma leitura que desiste (no prazo, ou por parada) no meio de uma mensagem que ainda chega
// não perde nada: a mensagem sai inteira na leitura seguinte, e a próxima depois dela.
TEST_P(ContratoWS, LeituraQueDesisteNaoPerdeNada) {
  struct Caso {
    std::string nome;
    bool porParada;
  } casos[] = {{"prazo", false}, {"parada", true}};
  auto [ws, lado] = discar();
  ASSERT_TRUE(ws && lado);
  for (const auto &c : casos) {
    ASSERT_TRUE(lado->escrever("comeco-", false, false)) << c.nome;
    Resultado<MensagemWS> r = Erro("nao leu");
    if (c.porParada) {
      std::stop_source parar;
      auto f = emParalelo([&, ws = ws.get()] { return ws->Ler(parar.get_token()); });
      deixarBloquear();
      parar.request_stop();
      if (!voltou(f)) {
        ws->FecharJa(); // solta a leitura para o teste terminar
        FAIL() << "a parada nao soltou a leitura";
      }
      r = f.get();
      EXPECT_FALSE(r.erro().e(TipoErro::Tempo)) << r.erro().texto();
    } else {
      r = ws->Ler({}, 100ms);
      EXPECT_TRUE(r.erro().e(TipoErro::Tempo)) << r.erro().texto();
    }
    ASSERT_FALSE(r) << c.nome << ": leu " << r->dados;
    ASSERT_TRUE(lado->escrever("fim-" + c.nome, false));
    ASSERT_TRUE(lado->escrever("seguinte-" + c.nome, true));
    for (const auto &[dados, binaria] :
         {std::pair("comeco-fim-" + c.nome, false), std::pair("seguinte-" + c.nome, true)}) {
      auto m = ws->Ler({}, 5s);
      ASSERT_TRUE(m) << c.nome << ": " << m.erro().texto();
      EXPECT_EQ(m->dados, dados) << c.nome;
      EXPECT_EQ(m->binaria, binaria) << c.nome;
    }
  }
}

TEST_P(ContratoWS, MensagemAlemDoLimiteDerrubaAConexao) {
  struct Caso {
    std::string nome;
    std::vector<std::size_t> pedacos;
    bool derruba;
  } casos[] = {
      {"no limite", {1024}, false},
      {"no limite em pedacos", {1000, 24}, false},
      {"um byte a mais", {1025}, true},
      {"pedacos que somam mais", {600, 600}, true},
  };
  for (const auto &c : casos) {
    auto [ws, lado] = discar();
    ASSERT_TRUE(ws && lado) << c.nome;
    ws->DefinirLimite(1024);
    std::string inteira;
    for (std::size_t i = 0; i < c.pedacos.size(); ++i) {
      std::string p(c.pedacos[i], static_cast<char>('a' + i));
      inteira += p;
      ASSERT_TRUE(lado->escrever(p, true, i + 1 == c.pedacos.size())) << c.nome;
    }
    lado->escrever("depois", false);
    auto m = ws->Ler({}, 5s);
    if (c.derruba) {
      ASSERT_FALSE(m) << c.nome << ": leu " << m->dados.size() << " bytes";
      EXPECT_FALSE(m.erro().e(TipoErro::Tempo)) << c.nome << ": " << m.erro().texto();
      EXPECT_TRUE(lado->acabou()) << c.nome << ": a conexao seguiu";
      continue;
    }
    ASSERT_TRUE(m) << c.nome << ": " << m.erro().texto();
    EXPECT_EQ(m->dados, inteira) << c.nome;
    m = ws->Ler({}, 5s);
    ASSERT_TRUE(m) << c.nome << ": " << m.erro().texto();
    EXPECT_EQ(m->dados, "depois") << c.nome;
  }
}

// O fechamento do servidor: as mensagens que chegaram antes são lidas, depois vem o fim, e o
// servidor vê o aperto de mão completo.
TEST_P(ContratoWS, FechamentoDoServidorDepoisDasMensagens) {
  auto [ws, lado] = discar();
  ASSERT_TRUE(ws && lado);
  ASSERT_TRUE(lado->escrever("um", false));
  ASSERT_TRUE(lado->escrever("dois", true));
  EXPECT_TRUE(lado->fechar(4000, "tchau")) << "o agente nao respondeu o fechamento";
  for (std::string esperada : {"um", "dois"}) {
    auto m = ws->Ler({}, 5s);
    ASSERT_TRUE(m) << m.erro().texto();
    EXPECT_EQ(m->dados, esperada);
  }
  auto m = ws->Ler({}, 5s);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.erro().e(TipoErro::Fim)) << m.erro().texto();
}

TEST_P(ContratoWS, NossoFechamentoLevaCodigoEMotivo) {
  auto [ws, lado] = discar();
  ASSERT_TRUE(ws && lado);
  auto inicio = std::chrono::steady_clock::now();
  ws->Fechar(4001, "até logo");
  // O servidor responde na hora: Fechar não espera o prazo dele.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
  ASSERT_TRUE(lado->acabou());
  auto f = lado->fechamento();
  ASSERT_TRUE(f) << "o servidor nao recebeu o fechamento";
  EXPECT_EQ(f->codigo, 4001);
  EXPECT_EQ(f->motivo, "até logo");
  auto m = ws->Ler({}, 1s);
  EXPECT_FALSE(m);
  EXPECT_FALSE(m.erro().e(TipoErro::Tempo)) << m.erro().texto();
}

TEST_P(ContratoWS, RecusaGuardaStatusECorpo) {
  srv.recusar(429, R"({"erro":"Muitas tentativas."})");
  std::optional<RespostaHTTP> recusa;
  auto c = ConexaoWS::Discar(linha, srv.cliente(), srv.url(), 5s, &recusa);
  ASSERT_FALSE(c);
  ASSERT_TRUE(recusa) << c.erro().texto();
  EXPECT_EQ(recusa->status, 429);
  EXPECT_EQ(recusa->corpo, R"({"erro":"Muitas tentativas."})");
}

// Mais que 1 MiB de mensagens sem ler: o cliente para de ler o socket (o servidor fica
// preso escrevendo) e, quando a leitura volta, tudo chega em ordem.
TEST_P(ContratoWS, MensagensNaoLidasPausamALeituraSemPerder) {
  // Bem mais que 1 MiB somado aos buffers do sistema no loopback dos dois lados.
  constexpr int Total = 128;
  constexpr std::size_t Tamanho = 256 * 1024;
  auto mensagem = [](int i) {
    std::string m = std::to_string(i) + ":";
    m.resize(Tamanho, static_cast<char>('A' + i % 26));
    return m;
  };
  auto [ws, lado] = discar();
  ASSERT_TRUE(ws && lado);
  std::atomic<int> escritas{0};
  Sinal todas;
  std::jthread escritor([&, lado = lado] {
    for (int i = 0; i < Total && lado->escrever(mensagem(i), true); ++i)
      ++escritas;
    todas.disparar();
  });
  // Esperar algo não acontecer pede um prazo: sem a pausa, o loopback leva tudo muito antes.
  EXPECT_FALSE(todas.esperar(500ms)) << "o servidor escreveu tudo sem ninguem ler";
  EXPECT_LT(escritas.load(), Total);
  for (int i = 0; i < Total; ++i) {
    auto m = ws->Ler({}, 5s);
    ASSERT_TRUE(m) << i << ": " << m.erro().texto();
    ASSERT_EQ(m->dados, mensagem(i)) << i;
  }
  EXPECT_TRUE(todas.esperar(5s));
  EXPECT_EQ(escritas.load(), Total);
}

TEST_P(ContratoWS, FecharJaSoltaLeituraBloqueada) {
  auto [ws, lado] = discar();
  ASSERT_TRUE(ws && lado);
  auto f = emParalelo([&, ws = ws.get()] { return ws->Ler(); });
  deixarBloquear();
  ws->FecharJa();
  ASSERT_TRUE(voltou(f)) << "FecharJa nao soltou a leitura";
  auto m = f.get();
  EXPECT_FALSE(m);
  EXPECT_TRUE(ws->Escrever("tarde", false, 1s));
  ASSERT_TRUE(lado->acabou());
  EXPECT_FALSE(lado->fechamento()) << "FecharJa nao faz aperto de mao";
}

// A face do túnel: bytes das mensagens binárias em ordem, através das fronteiras (texto não
// é do fluxo); cada escrita uma mensagem binária; mensagem além do limite derruba.
TEST_P(ContratoWS, TunelComoFluxoDeBytes) {
  auto t = ::teste::discarTunelEsperando(linha, srv.cliente(),
                                         srv.url("/tunel?sessao=s&canal=1&lado=dono"), 5s, 1024);
  ASSERT_TRUE(t) << t.erro().texto();
  auto lado = srv.aceitar();
  ASSERT_TRUE(lado);
  auto &tr = **t;
  tr.PrazoLeitura(retomavel::Relogio::now() + 5s);

  ASSERT_TRUE(lado->escrever("abc", true));
  ASSERT_TRUE(lado->escrever("texto", false));
  ASSERT_TRUE(lado->escrever("de", true, false));
  ASSERT_TRUE(lado->escrever("fg", true));
  std::string lido;
  while (lido.size() < 7) {
    std::uint8_t buf[16];
    auto n = tr.Ler(buf);
    ASSERT_TRUE(n) << n.erro().texto();
    lido.append(reinterpret_cast<const char *>(buf), *n);
  }
  EXPECT_EQ(lido, "abcdefg");

  auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t *>(s.data()), s.size());
  };
  const std::span<const std::uint8_t> partes[] = {bytes("xy"), bytes("z")};
  ASSERT_FALSE(tr.EscreverPartes(partes));
  ASSERT_FALSE(tr.Escrever(bytes("w")));
  for (std::string esperada : {"xyz", "w"}) {
    auto r = lado->ler();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dados, esperada);
    EXPECT_TRUE(r->binaria);
  }

  // Pedaços abaixo do limite que somam mais: o limite é da mensagem, não do quadro. Os bytes
  // do começo podem ser entregues antes da queda.
  ASSERT_TRUE(lado->escrever(std::string(600, 'x'), true, false));
  ASSERT_TRUE(lado->escrever(std::string(600, 'x'), true));
  std::size_t alem = 0;
  for (;;) {
    std::uint8_t buf[2048];
    auto n = tr.Ler(buf);
    if (!n) {
      EXPECT_FALSE(n.erro().e(TipoErro::Tempo)) << n.erro().texto();
      break;
    }
    alem += *n;
  }
  EXPECT_LT(alem, 1200u) << "a mensagem alem do limite passou inteira";
}

INSTANTIATE_TEST_SUITE_P(Transporte, ContratoWS, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "wss" : "ws"; });

} // namespace

#include "agente/ws.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agente/tls_interno.hpp"

namespace tavrel::agente {

namespace websocket = boost::beast::websocket;
using namespace interno;

namespace {

// Tempo máximo do aperto de mão de fechamento.
constexpr auto PrazoFechar = std::chrono::seconds(2);

template <class Proximo> class ConexaoImpl final : public ConexaoWS {
public:
  ConexaoImpl(std::unique_ptr<ContextoTLS> ctx)
      : ctx_(std::move(ctx)), ws_(criarWS()), linha_([this] { ioc_.run(); }) {}

  ~ConexaoImpl() override { FecharJa(); }

  // Abertura: resolução do nome (fora da linha de E/S), TCP, TLS (quando wss) e o aperto de
  // mão WebSocket. Cancelar parar encerra a discagem na hora, em qualquer etapa.
  Erro abrir(const Url &u, Duracao prazo, std::optional<RespostaHTTP> *recusa,
             std::stop_token parar) {
    auto fim = std::chrono::steady_clock::now() + prazo;
    auto destinos = resolver(u, fim, parar);
    if (!destinos) {
      FecharJa();
      return destinos.erro();
    }
    std::optional<Erro> aberta; // guardada por mu_
    asio::co_spawn(ioc_, abrirCo(u, *destinos, fim, recusa),
                   [this, &aberta](std::exception_ptr ex, Erro e) {
                     {
                       std::lock_guard trava(mu_);
                       aberta = ex ? Erro("falha interna ao discar") : std::move(e);
                     }
                     cv_.notify_all();
                   });
    std::unique_lock trava(mu_);
    // O prazo é aplicado dentro; a folga só cobre uma linha de E/S que não respondesse.
    cv_.wait_until(trava, parar, fim + std::chrono::seconds(2), [&] { return aberta.has_value(); });
    if (aberta)
      return std::move(*aberta);
    trava.unlock();
    // A linha de E/S para antes de aberta sair de cena: o tratador nunca mais roda.
    FecharJa();
    if (parar.stop_requested())
      return Erro("discagem cancelada");
    return Erro("tempo esgotado", TipoErro::Tempo);
  }

  void DefinirLimite(std::size_t bytes) override {
    asio::post(ioc_, [this, bytes] { ws_.read_message_max(bytes); });
  }

  Erro Escrever(std::string_view dados, bool binaria, Duracao prazo) override {
    auto op = std::make_shared<Operacao>();
    op->dados.assign(dados);
    op->binaria = binaria;
    return executar(op, prazo);
  }

  Resultado<MensagemWS> Ler(std::stop_token parar, Duracao prazo) override {
    std::unique_lock trava(mu_);
    if (!lida_ && !lendo_ && !fechado_) {
      lendo_ = true;
      asio::post(ioc_, [this] { iniciarLeitura(); });
    }
    auto pronto = [&] { return lida_.has_value() || fechado_; };
    if (prazo == SemPrazo)
      cv_.wait(trava, parar, pronto);
    else
      cv_.wait_for(trava, parar, prazo, pronto);
    if (lida_) {
      auto r = std::move(*lida_);
      lida_.reset();
      return r;
    }
    if (fechado_)
      return Erro("conexao fechada");
    if (parar.stop_requested())
      return Erro("leitura cancelada");
    return Erro("tempo esgotado na leitura", TipoErro::Tempo);
  }

  void Fechar(std::uint16_t codigo, std::string_view motivo) override {
    auto op = std::make_shared<Operacao>();
    op->fechar = true;
    op->codigo = codigo;
    op->dados.assign(motivo);
    executar(op, PrazoFechar);
    FecharJa();
  }

  void FecharJa() override {
    std::call_once(encerrar_, [this] {
      asio::post(ioc_, [this] {
        error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
        ioc_.stop();
      });
      if (linha_.joinable())
        linha_.join();
      {
        std::lock_guard trava(mu_);
        fechado_ = true;
      }
      cv_.notify_all();
    });
  }

private:
  struct Operacao {
    std::string dados;
    bool binaria = false;
    bool fechar = false;
    std::uint16_t codigo = 0;
    bool feita = false; // guardados por mu_
    Erro erro;
  };

  websocket::stream<Proximo> criarWS() {
    if constexpr (std::is_same_v<Proximo, beast::tcp_stream>)
      return websocket::stream<Proximo>(ioc_);
    else
      return websocket::stream<Proximo>(ioc_, ctx_->ssl);
  }

  asio::awaitable<Erro> abrirCo(Url u, Destinos destinos, Instante fim,
                                std::optional<RespostaHTTP> *recusa) {
    auto &tcp = beast::get_lowest_layer(ws_);
    tcp.expires_at(fim);
    if (auto ec = co_await conectarTCP(tcp, destinos))
      co_return erroDeRede(ec, ctx_.get());
    if constexpr (!std::is_same_v<Proximo, beast::tcp_stream>) {
      if (auto ec = co_await apertoTLS(ws_.next_layer(), u, *ctx_))
        co_return erroDeRede(ec, ctx_.get());
    }
    // Daqui em diante os prazos são os do próprio WebSocket.
    tcp.expires_never();
    auto resta = std::chrono::duration_cast<std::chrono::nanoseconds>(
        fim - std::chrono::steady_clock::now());
    if (resta <= std::chrono::nanoseconds::zero())
      co_return Erro("tempo esgotado", TipoErro::Tempo);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = resta;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    websocket::response_type resposta;
    auto [ec] = co_await ws_.async_handshake(resposta, u.cabecalhoHost(), u.alvo,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (recusa && resposta.result_int() != 0)
        *recusa = RespostaHTTP{static_cast<int>(resposta.result_int()), resposta.body()};
      if (ec == beast::error::timeout)
        co_return Erro("tempo esgotado", TipoErro::Tempo);
      co_return erroDeRede(ec, ctx_.get());
    }
    t.handshake_timeout = PrazoFechar;
    ws_.set_option(t);
    co_return Erro();
  }

  Erro executar(const std::shared_ptr<Operacao> &op, Duracao prazo) {
    {
      std::lock_guard trava(mu_);
      if (fechado_)
        return Erro("conexao fechada");
    }
    asio::post(ioc_, [this, op] {
      fila_.push_back(op);
      if (!escrevendo_)
        proxima();
    });
    std::unique_lock trava(mu_);
    auto pronto = [&] { return op->feita || fechado_; };
    if (prazo == SemPrazo)
      cv_.wait(trava, pronto);
    else
      cv_.wait_for(trava, prazo, pronto);
    if (op->feita)
      return op->erro;
    if (fechado_)
      return Erro("conexao fechada");
    return Erro("tempo esgotado na escrita", TipoErro::Tempo);
  }

  // Na linha de E/S: uma escrita (ou o fechamento) por vez, na ordem pedida.
  void proxima() {
    if (fila_.empty()) {
      escrevendo_ = false;
      return;
    }
    escrevendo_ = true;
    auto op = fila_.front();
    fila_.pop_front();
    auto concluir = [this, op](error_code ec, std::size_t = 0) {
      {
        std::lock_guard trava(mu_);
        op->feita = true;
        if (ec)
          op->erro = erroDeRede(ec, ctx_.get());
      }
      cv_.notify_all();
      proxima();
    };
    if (op->fechar) {
      ws_.async_close(
          websocket::close_reason(static_cast<websocket::close_code>(op->codigo), op->dados),
          [concluir](error_code ec) { concluir(ec); });
    } else {
      ws_.binary(op->binaria);
      ws_.async_write(asio::buffer(op->dados), concluir);
    }
  }

  void iniciarLeitura() {
    ws_.async_read(buf_, [this](error_code ec, std::size_t) {
      std::optional<Resultado<MensagemWS>> r;
      if (ec == websocket::error::closed)
        r.emplace(Erro("conexao fechada pelo outro lado", TipoErro::Fim));
      else if (ec)
        r.emplace(erroDeRede(ec, ctx_.get()));
      else
        r.emplace(MensagemWS{beast::buffers_to_string(buf_.data()), !ws_.got_text()});
      buf_.consume(buf_.size());
      {
        std::lock_guard trava(mu_);
        lendo_ = false;
        lida_ = std::move(r);
      }
      cv_.notify_all();
    });
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> trabalho_{ioc_.get_executor()};
  std::unique_ptr<ContextoTLS> ctx_;
  websocket::stream<Proximo> ws_;
  beast::flat_buffer buf_;                     // só na linha de E/S
  std::deque<std::shared_ptr<Operacao>> fila_; // só na linha de E/S
  bool escrevendo_ = false;                    // só na linha de E/S
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool lendo_ = false; // guardados por mu_
  std::optional<Resultado<MensagemWS>> lida_;
  bool fechado_ = false;
  std::once_flag encerrar_;
  std::thread linha_; // por último: começa depois de tudo construído
};

template <class Proximo>
Resultado<std::unique_ptr<ConexaoWS>> discarCom(std::unique_ptr<ContextoTLS> ctx, const Url &u,
                                                Duracao prazo, std::optional<RespostaHTTP> *recusa,
                                                std::stop_token parar) {
  auto c = std::make_unique<ConexaoImpl<Proximo>>(std::move(ctx));
  if (Erro e = c->abrir(u, prazo, recusa, parar))
    return e;
  return std::unique_ptr<ConexaoWS>(std::move(c));
}

} // namespace

Resultado<std::unique_ptr<ConexaoWS>> ConexaoWS::Discar(const ClienteHTTP &cliente,
                                                        const std::string &url, Duracao prazo,
                                                        std::optional<RespostaHTTP> *recusa,
                                                        std::stop_token parar) {
  auto u = urlWebSocket(cliente, url);
  if (!u)
    return u.erro();
  if (!u->tls)
    return discarCom<beast::tcp_stream>(nullptr, *u, prazo, recusa, parar);
  return discarCom<beast::ssl_stream<beast::tcp_stream>>(criarContexto(cliente), *u, prazo, recusa,
                                                         parar);
}

} // namespace tavrel::agente

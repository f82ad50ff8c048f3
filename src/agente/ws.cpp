#include "agente/ws.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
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
      : ctx_(std::move(ctx)), ws_(criarWS()), linha_([this] { ioc_.run(); }),
        idLinha_(linha_.get_id()) {}

  // Nunca na linha de E/S (ela não pode esperar por si mesma): quem entrega mensagens
  // cuida de soltar a conexão fora dela.
  ~ConexaoImpl() override {
    FecharJa();
    if (linha_.joinable())
      linha_.join();
  }

  // Abertura: TCP, TLS (quando wss) e o aperto de mão WebSocket, na linha de E/S.
  Erro abrir(const Url &u, Duracao prazo, std::optional<RespostaHTTP> *recusa) {
    auto f = asio::co_spawn(ioc_, abrirCo(u, prazo, recusa), asio::use_future);
    // O prazo da abertura é aplicado dentro; a folga cobre a resolução de nomes.
    if (f.wait_for(prazo + std::chrono::seconds(2)) != std::future_status::ready) {
      FecharJa();
      return Erro("tempo esgotado", TipoErro::Tempo);
    }
    try {
      return f.get();
    } catch (const std::exception &e) {
      return Erro(e.what());
    }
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

  Erro EscreverNaFila(std::string dados, bool binaria, Duracao prazo) override {
    auto op = std::make_shared<Operacao>();
    op->dados = std::move(dados);
    op->binaria = binaria;
    op->semEspera = true;
    {
      std::unique_lock trava(mu_);
      auto cabe = [&] { return naFila_ <= LimiteFila || fechado_ || erroFila_; };
      if (!NaLinha()) {
        if (prazo == SemPrazo)
          cv_.wait(trava, cabe);
        else
          cv_.wait_for(trava, prazo, cabe);
      }
      if (erroFila_)
        return erroFila_;
      if (fechado_)
        return Erro("conexao fechada");
      if (!cabe())
        return Erro("tempo esgotado na escrita", TipoErro::Tempo);
      naFila_ += op->dados.size();
    }
    asio::post(ioc_, [this, op] {
      fila_.push_back(op);
      if (!escrevendo_)
        proxima();
    });
    return {};
  }

  void Entregar(std::string inicio, AoReceber aoReceber, AoCair aoCair) override {
    {
      std::unique_lock trava(mu_);
      if (!fechado_) {
        aoCair_ = std::move(aoCair);
        aoCair = nullptr;
      }
    }
    if (aoCair)
      return aoCair(Erro("conexao fechada"));
    asio::post(ioc_, [this, inicio = std::move(inicio), r = std::move(aoReceber)]() mutable {
      entrega_ = std::move(r);
      if (!inicio.empty())
        entrega_(std::span(reinterpret_cast<const std::uint8_t *>(inicio.data()), inicio.size()));
      std::optional<Resultado<MensagemWS>> guardada;
      bool lendo;
      {
        std::lock_guard trava(mu_);
        guardada = std::move(lida_);
        lida_.reset();
        lendo = lendo_;
        lendo_ = true;
      }
      if (guardada && !entregar(std::move(*guardada)))
        return;
      if (!lendo)
        iniciarLeitura();
    });
  }

  bool NaLinha() const override { return std::this_thread::get_id() == idLinha_; }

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
    if (NaLinha())
      return FecharJa(); // a linha não pode esperar pela própria escrita
    auto op = std::make_shared<Operacao>();
    op->fechar = true;
    op->codigo = codigo;
    op->dados.assign(motivo);
    executar(op, PrazoFechar);
    FecharJa();
  }

  void FecharJa() override {
    bool fechei = false;
    std::call_once(encerrar_, [&] {
      fechei = true;
      if (NaLinha()) {
        pararNaLinha();
        return;
      }
      asio::post(ioc_, [this] { pararNaLinha(); });
      if (linha_.joinable())
        linha_.join();
    });
    // Fora do call_once: quem recebe o aviso pode chamar FecharJa de novo.
    if (fechei)
      cair(Erro("conexao fechada"));
  }

private:
  struct Operacao {
    std::string dados;
    bool binaria = false;
    bool semEspera = false; // de EscreverNaFila: ninguém espera por ela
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

  asio::awaitable<Erro> abrirCo(Url u, Duracao prazo, std::optional<RespostaHTTP> *recusa) {
    auto fim = std::chrono::steady_clock::now() + prazo;
    auto &tcp = beast::get_lowest_layer(ws_);
    tcp.expires_after(prazo);
    if (auto ec = co_await conectarTCP(tcp, u))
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
    // O cliente mascara cada mensagem num buffer: com o padrão de 4 KiB, um quadro de 32 KiB
    // viraria oito registros TLS e oito envios.
    ws_.write_buffer_bytes(64 * 1024);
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
      if (op->semEspera) {
        bool liberou;
        {
          std::lock_guard trava(mu_);
          liberou = naFila_ > LimiteFila;
          naFila_ -= op->dados.size();
          liberou = liberou && naFila_ <= LimiteFila;
          if (ec && !erroFila_)
            erroFila_ = erroDeRede(ec, ctx_.get());
        }
        if (liberou || ec)
          cv_.notify_all();
        if (ec) {
          // A conexão não serve mais: quem lê fica sabendo pelo aviso de queda.
          pararNaLinha();
          return cair(erroDeRede(ec, ctx_.get()));
        }
        return proxima();
      }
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

  Erro erroDeLeitura(error_code ec) {
    if (ec == websocket::error::closed)
      return Erro("conexao fechada pelo outro lado", TipoErro::Fim);
    return erroDeRede(ec, ctx_.get());
  }

  // Na linha de E/S: fecha o socket e para o laço; quem espera acorda.
  void pararNaLinha() {
    if (parado_)
      return;
    parado_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    ioc_.stop();
    {
      std::lock_guard trava(mu_);
      fechado_ = true;
    }
    cv_.notify_all();
  }

  // Avisa a queda a quem recebe as mensagens, uma vez.
  void cair(Erro e) {
    AoCair c;
    {
      std::lock_guard trava(mu_);
      c = std::move(aoCair_);
      aoCair_ = nullptr;
    }
    if (c)
      c(std::move(e));
  }

  // Na linha de E/S, no modo de entrega; false quando a leitura acabou.
  bool entregar(Resultado<MensagemWS> r) {
    if (!r) {
      pararNaLinha();
      cair(r.erro());
      return false;
    }
    if (r->binaria)
      entrega_(std::span(reinterpret_cast<const std::uint8_t *>(r->dados.data()), r->dados.size()));
    return !parado_;
  }

  void iniciarLeitura() {
    ws_.async_read(buf_, [this](error_code ec, std::size_t) {
      if (entrega_) {
        // Entrega direto do buffer, sem cópia e sem acordar outra tarefa.
        if (ec) {
          entregar(erroDeLeitura(ec));
          return;
        }
        if (ws_.got_binary()) {
          auto d = buf_.data();
          entrega_(std::span(static_cast<const std::uint8_t *>(d.data()), d.size()));
        }
        buf_.consume(buf_.size());
        if (!parado_)
          iniciarLeitura();
        return;
      }
      std::optional<Resultado<MensagemWS>> r;
      if (ec)
        r.emplace(erroDeLeitura(ec));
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
  bool parado_ = false;                        // só na linha de E/S
  AoReceber entrega_;                          // só na linha de E/S
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool lendo_ = false; // guardados por mu_
  std::optional<Resultado<MensagemWS>> lida_;
  bool fechado_ = false;
  std::size_t naFila_ = 0; // bytes de EscreverNaFila ainda não escritos
  Erro erroFila_;
  AoCair aoCair_;
  std::once_flag encerrar_;
  std::thread linha_; // quase por último: começa depois de tudo construído
  // Guardado à parte: o join muda linha_ enquanto outras tarefas perguntam NaLinha.
  const std::thread::id idLinha_;
};

template <class Proximo>
Resultado<std::unique_ptr<ConexaoWS>> discarCom(std::unique_ptr<ContextoTLS> ctx, const Url &u,
                                                Duracao prazo,
                                                std::optional<RespostaHTTP> *recusa) {
  auto c = std::make_unique<ConexaoImpl<Proximo>>(std::move(ctx));
  if (Erro e = c->abrir(u, prazo, recusa))
    return e;
  return std::unique_ptr<ConexaoWS>(std::move(c));
}

} // namespace

Resultado<std::unique_ptr<ConexaoWS>> ConexaoWS::Discar(const ClienteHTTP &cliente,
                                                        const std::string &url, Duracao prazo,
                                                        std::optional<RespostaHTTP> *recusa) {
  if (Erro e = cliente.checarEsquema(url))
    return e;
  auto u = lerUrl(url);
  if (!u)
    return u.erro();
  if (u->esquema != "ws" && u->esquema != "wss")
    return Erro("esquema nao suportado");
  if (!u->tls)
    return discarCom<beast::tcp_stream>(nullptr, *u, prazo, recusa);
  return discarCom<beast::ssl_stream<beast::tcp_stream>>(criarContexto(cliente), *u, prazo, recusa);
}

} // namespace tavrel::agente

// O transporte do túnel: uma conexão WebSocket própria, feita para levar URBs pequenas de ida
// e volta com poucas trocas de tarefa. O TLS corre sobre buffers de memória sob uma trava
// curta, de modo que quem escreve cifra e manda no socket na própria tarefa (sem acordar a
// linha de E/S); a linha de E/S só lê, decifra e entrega, e manda o que sobrou quando o
// socket enche.
#include "agente/tunel.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "agente/tls_interno.hpp"
#include "comum/fio.hpp"
#include "comum/sincronia.hpp"
#include "comum/tarefas.hpp"
#include "comum/texto.hpp"
#include "websocket/quadro.hpp"
#include "websocket/tls_memoria.hpp"

// Falso alarme do GCC 12 no quadro das corrotinas do Asio (aligned_new com o delete dele).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tavrel::agente {

using namespace interno;
using retomavel::Instante;
using retomavel::Relogio;
using tcp = asio::ip::tcp;
namespace http = beast::http;

namespace {

// Mais que isso cifrado esperando o socket faz quem escreve esperar (nunca a linha de E/S).
constexpr std::size_t LimiteFila = std::size_t{1} << 20;
// Buffer de mensagem que cada tarefa guarda entre as escritas, no máximo.
constexpr std::size_t MaiorGuardado = std::size_t{1} << 20;
// Resposta do aperto de mão WebSocket, no máximo.
constexpr std::size_t MaiorCabecalho = 16 * 1024;
// Depois de mandar o fechamento, o tempo que se espera pela resposta do servidor.
constexpr auto PrazoFechar = std::chrono::seconds(2);

// Máscaras imprevisíveis, tiradas do gerador do OpenSSL em lotes: uma chamada por mensagem
// custaria mais que a máscara.
websocket::Mascara mascaraNova() {
  thread_local std::array<std::uint8_t, 4096> lote;
  thread_local std::size_t usado = lote.size();
  if (usado == lote.size()) {
    RAND_bytes(lote.data(), static_cast<int>(lote.size()));
    usado = 0;
  }
  websocket::Mascara m;
  std::memcpy(m.data(), lote.data() + usado, 4);
  usado += 4;
  return m;
}

// Tudo da conexão; a face de transporte abaixo só cuida de onde ela é solta.
class Conexao {
public:
  Conexao(std::unique_ptr<ContextoTLS> ctx, std::size_t limite)
      : ctx_(std::move(ctx)), sock_(ioc_), leitor_(limite) {}

  ~Conexao() {
    FecharJa();
    if (linha_.joinable())
      linha_.join();
  }

  Erro abrir(const Url &u, Duracao prazo) {
    auto f = asio::co_spawn(ioc_, abrirCo(u, prazo), asio::use_future);
    // O prazo vale dentro (tcp_stream); a folga cobre a resolução de nomes.
    ioc_.run_for(prazo + std::chrono::seconds(2));
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      return Erro("tempo esgotado", TipoErro::Tempo);
    Erro e;
    try {
      e = f.get();
    } catch (const std::exception &x) {
      e = Erro(x.what());
    }
    if (e)
      return e;
    ioc_.restart();
    error_code ec;
    sock_.non_blocking(true, ec);
    if (ec)
      return erroDeRede(ec, nullptr);
    linha_ = std::thread(noFio([this] {
      idLinha_ = std::this_thread::get_id();
      lerSocket();
      ioc_.run();
    }));
    return {};
  }

  bool naLinha() const { return std::this_thread::get_id() == idLinha_; }

  Erro escrever(retomavel::Partes partes, Duracao prazo) {
    // Um buffer por tarefa, que guarda a capacidade: mensagens de centenas de KiB alocadas e
    // soltas a cada escrita custam páginas devolvidas ao sistema e falhas de página.
    thread_local std::string quadro;
    quadro.clear();
    websocket::Montar(quadro, websocket::Binario, partes, mascaraNova());
    Erro e = enviar(quadro, prazo);
    if (quadro.capacity() > MaiorGuardado)
      std::string().swap(quadro); // uma mensagem rara de MiB não fica presa na tarefa
    return e;
  }

  // Pull: antes de Entregar, o que chegou fica em recebidos_.
  Resultado<std::size_t> ler(std::span<std::uint8_t> destino, Duracao prazo) {
    std::unique_lock t(mu_);
    auto pronto = [&] { return !recebidos_.empty() || fechado_; };
    if (prazo == Duracao::max())
      cv_.wait(t, pronto);
    else
      cv_.wait_for(t, prazo, pronto);
    if (recebidos_.empty()) {
      if (fechado_)
        return erro_ ? erro_ : Erro("conexao fechada");
      return Erro("tempo esgotado na leitura", TipoErro::Tempo);
    }
    std::size_t n = std::min(destino.size(), recebidos_.size());
    std::memcpy(destino.data(), recebidos_.data(), n);
    recebidos_.erase(0, n);
    return n;
  }

  void entregar(retomavel::Transporte::AoReceber aoReceber, retomavel::Transporte::AoCair aoCair) {
    {
      std::lock_guard t(mu_);
      if (!fechado_) {
        aoCair_ = std::move(aoCair);
        aoCair = nullptr;
      }
    }
    if (aoCair) {
      std::unique_lock t(mu_);
      Erro e = erro_ ? erro_ : Erro("conexao fechada");
      t.unlock();
      return aoCair(std::move(e));
    }
    // Na linha de E/S, entre duas leituras: o que já chegou vai antes, em ordem.
    asio::post(ioc_, [this, r = std::move(aoReceber)]() mutable {
      entrega_ = std::move(r);
      std::string antes;
      {
        std::lock_guard t(mu_);
        antes.swap(recebidos_);
      }
      if (!antes.empty())
        entrega_(std::span(reinterpret_cast<const std::uint8_t *>(antes.data()), antes.size()));
    });
  }

  // Fecha o socket para os dois lados; o descritor só é solto na destruição, quando ninguém
  // mais pode estar mandando nele.
  void FecharJa() {
    {
      std::lock_guard t(mu_);
      if (fechado_)
        return;
      fechado_ = true;
      if (!erro_)
        erro_ = Erro("conexao fechada");
    }
    cv_.notify_all();
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
  }

  // Fechamento do WebSocket depois do que já está na fila; a resposta do servidor (ou o
  // prazo) fecha o socket.
  void encerrar() {
    std::string q;
    const std::uint8_t codigo[] = {0x03, 0xE8}; // 1000, fechamento normal
    const std::span<const std::uint8_t> partes[] = {codigo};
    websocket::Montar(q, websocket::Fechamento, partes, mascaraNova());
    if (enviar(q, PrazoFechar))
      return FecharJa();
    asio::post(ioc_, [this] {
      {
        std::lock_guard t(mu_);
        if (fechado_)
          return; // já caiu: nada a esperar
      }
      fechando_.expires_after(PrazoFechar);
      fechando_.async_wait([this](error_code ec) {
        if (!ec)
          FecharJa();
      });
    });
  }

private:
  asio::awaitable<Erro> abrirCo(Url u, Duracao prazo) {
    beast::tcp_stream s(ioc_);
    s.expires_after(prazo);
    if (auto ec = co_await conectarTCP(s, u))
      co_return erroDeRede(ec, ctx_.get());
    if (ctx_) {
      if (Erro e = prepararTLS(u))
        co_return e;
      for (;;) {
        int r = SSL_do_handshake(tls_.ssl());
        int falha = r == 1 ? SSL_ERROR_NONE : SSL_get_error(tls_.ssl(), r);
        std::string saida;
        tls_.puxarCifrado(saida);
        if (!saida.empty()) {
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(saida), comTupla);
          if (ec)
            co_return erroDeRede(ec, ctx_.get());
        }
        if (r == 1)
          break;
        if (falha != SSL_ERROR_WANT_READ)
          co_return erroTLS(ctx_.get());
        if (auto ec = co_await receberCifrado(s))
          co_return erroDeRede(ec, ctx_.get());
      }
    }
    // Aperto de mão WebSocket.
    unsigned char chave[16];
    RAND_bytes(chave, sizeof chave);
    const std::string k = paraBase64(std::span<const unsigned char>(chave));
    std::string pedido = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\n"
                                     "Connection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n",
                                     u.alvo, u.cabecalhoHost(), k);
    std::string cifrado;
    if (!tls_.cifrar(pedido, cifrado))
      co_return erroTLS(ctx_.get());
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(cifrado), comTupla); ec)
      co_return erroDeRede(ec, ctx_.get());
    // A resposta do upgrade, pelo analisador HTTP do Beast; o que vier depois dela já é
    // WebSocket.
    http::response_parser<http::empty_body> resposta;
    resposta.header_limit(MaiorCabecalho);
    std::string claro;
    std::size_t usados = 0;
    while (!resposta.is_header_done()) {
      if (auto ec = co_await receberCifrado(s))
        co_return erroDeRede(ec, ctx_.get());
      if (Erro e = decifrar(claro))
        co_return e;
      error_code ec;
      usados += resposta.put(asio::buffer(claro.data() + usados, claro.size() - usados), ec);
      if (ec && ec != http::error::need_more)
        co_return Erro("websocket: resposta invalida do servidor");
    }
    if (Erro e = conferirResposta(resposta.get(), k))
      co_return e;
    sock_ = s.release_socket();
    claro.erase(0, usados);
    co_return tratarClaro(claro);
  }

  static constexpr auto comTupla = asio::as_tuple(asio::use_awaitable);

  asio::awaitable<error_code> receberCifrado(beast::tcp_stream &s) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf_), comTupla);
    if (!ec)
      tls_.entrar(std::span(buf_.data(), n));
    co_return ec;
  }

  Erro prepararTLS(const Url &u) {
    SSL *ssl = SSL_new(ctx_->ssl.native_handle());
    if (!ssl)
      return erroTLS(ctx_.get());
    tls_ = websocket::TlsMemoria(ssl);
    SSL_set_connect_state(ssl);
    if (!SSL_set_tlsext_host_name(ssl, u.host.c_str()))
      return erroTLS(ctx_.get());
    if (!ctx_->fixado) {
      // Sem certificado fixado: a cadeia comum e o nome (ou o IP) do servidor.
      error_code ec;
      asio::ip::make_address(u.host, ec);
      int ok = ec ? SSL_set1_host(ssl, u.host.c_str())
                  : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), u.host.c_str());
      if (ok != 1)
        return erroTLS(ctx_.get());
    }
    return {};
  }

  // Decifra o que entrou e o que chegou, acrescentando a claro.
  Erro decifrar(std::string &claro, std::span<const char> chegou = {}) {
    switch (tls_.decifrar(claro, chegou)) {
    case websocket::TlsMemoria::Situacao::Ok:
      return {};
    case websocket::TlsMemoria::Situacao::Fim:
      return Erro("conexao fechada pelo outro lado", TipoErro::Fim);
    default:
      return erroTLS(ctx_.get());
    }
  }

  static Erro conferirResposta(const http::response<http::empty_body> &r,
                               const std::string &chave) {
    if (r.result_int() != 101)
      return Erro(fmt::format("o servidor recusou o tunel (HTTP {})", r.result_int()));
    std::string esperado = chave + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(esperado.data()), esperado.size(), sha);
    if (r[http::field::sec_websocket_accept] != paraBase64(std::span<const unsigned char>(sha)))
      return Erro("websocket: aceite invalido do servidor");
    return {};
  }

  // Na linha de E/S (ou na abertura, antes dela), fora de mu_: quadros do servidor. Sem entrega, os
  // dados ficam em recebidos_; os controles são respondidos.
  Erro tratarClaro(std::string &claro) {
    controles_.clear();
    Erro e = leitor_.Consumir(
        std::span(reinterpret_cast<std::uint8_t *>(claro.data()), claro.size()),
        [this](const websocket::Leitor::Pedaco &p) {
          // O túnel é um fluxo de bytes: a fronteira das mensagens não importa, e texto não
          // é dele.
          if (p.tipo != websocket::Binario || p.dados.empty())
            return;
          auto d = p.dados;
          if (entrega_) {
            entrega_(d);
          } else {
            std::lock_guard t(mu_);
            recebidos_.append(reinterpret_cast<const char *>(d.data()), d.size());
            cv_.notify_all();
          }
        },
        controles_);
    if (e)
      return e;
    for (auto &c : controles_) {
      if (c.op == websocket::Ping) {
        std::string q;
        const std::span<const std::uint8_t> partes[] = {
            std::span(reinterpret_cast<const std::uint8_t *>(c.carga.data()), c.carga.size())};
        websocket::Montar(q, websocket::Pong, partes, mascaraNova());
        if (Erro e = enviar(q, Duracao::zero()))
          return e;
      } else if (c.op == websocket::Fechamento) {
        return Erro("conexao fechada pelo outro lado", TipoErro::Fim);
      }
    }
    return {};
  }

  // Cifra e põe na fila; quem acha o socket livre manda na hora, sem bloquear. O que não
  // coube fica para a linha de E/S, que espera o socket aceitar mais.
  Erro enviar(std::string_view claro, Duracao prazo) {
    std::unique_lock t(mu_);
    if (!naLinha() && !fechado_ && saida_.size() > LimiteFila) {
      auto cabe = [&] { return saida_.size() <= LimiteFila || fechado_; };
      if (prazo == Duracao::max())
        cv_.wait(t, cabe);
      else if (!cv_.wait_for(t, prazo, cabe))
        return Erro("tempo esgotado na escrita", TipoErro::Tempo);
    }
    if (fechado_)
      return erro_ ? erro_ : Erro("conexao fechada");
    if (!tls_.cifrar(claro, saida_)) {
      Erro e = erroTLS(ctx_.get());
      falhar(e, t);
      return e;
    }
    if (!enviando_) {
      enviando_ = true;
      despejar(t);
    }
    return {};
  }

  // Com enviando_ e mu_: manda a fila até ela acabar, ou até o socket encher (o resto fica
  // com a linha de E/S). Manda fora da trava: a leitura decifra enquanto isso.
  void despejar(std::unique_lock<std::mutex> &t) {
    while (!saida_.empty() && !fechado_) {
      // Os dois buffers se revezam e guardam a capacidade: sem alocar a cada mensagem.
      lote_.clear();
      lote_.swap(saida_);
      t.unlock();
      error_code ec;
      std::size_t feito = 0;
      while (feito < lote_.size()) {
        feito += sock_.send(asio::buffer(lote_.data() + feito, lote_.size() - feito), 0, ec);
        if (ec)
          break;
      }
      t.lock();
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        saida_.insert(0, lote_, feito, std::string::npos);
        asio::post(ioc_, [this] { esperarSocket(); });
        return; // enviando_ fica com a linha de E/S
      }
      if (ec) {
        falhar(erroDeRede(ec, nullptr), t);
        break;
      }
      cv_.notify_all();
    }
    enviando_ = false;
  }

  void esperarSocket() {
    sock_.async_wait(tcp::socket::wait_write, [this](error_code ec) {
      std::unique_lock t(mu_);
      if (ec) {
        falhar(erroDeRede(ec, nullptr), t);
        enviando_ = false;
        return;
      }
      despejar(t);
    });
  }

  // Sob mu_: a conexão não serve mais.
  void falhar(Erro e, std::unique_lock<std::mutex> &t) {
    if (!erro_)
      erro_ = std::move(e);
    t.unlock();
    FecharJa();
    t.lock();
  }

  // Na linha de E/S: uma leitura por vez, tratada antes da próxima.
  void lerSocket() {
    sock_.async_read_some(asio::buffer(buf_), [this](error_code ec, std::size_t n) {
      Erro e;
      if (ec) {
        e = ec == asio::error::eof ? Erro("conexao fechada pelo outro lado", TipoErro::Fim)
                                   : erroDeRede(ec, ctx_.get());
      } else {
        claro_.clear();
        std::unique_lock t(mu_);
        e = decifrar(claro_, std::span(buf_.data(), n));
        // O TLS pode ter resposta a dar (uma troca de chaves pedida pelo servidor).
        if (!e && tls_.temCifrado() && !fechado_) {
          tls_.puxarCifrado(saida_);
          if (!enviando_) {
            enviando_ = true;
            despejar(t);
          }
        }
      }
      if (!e)
        e = tratarClaro(claro_);
      if (!e) {
        std::lock_guard t(mu_);
        if (!fechado_)
          return lerSocket();
      }
      cair(e ? e : Erro("conexao fechada"));
    });
  }

  // Na linha de E/S: avisa a queda uma vez; depois disso a linha termina.
  void cair(Erro e) {
    retomavel::Transporte::AoCair c;
    {
      std::lock_guard t(mu_);
      if (!erro_)
        erro_ = e;
      c = std::move(aoCair_);
      aoCair_ = nullptr;
    }
    FecharJa();
    fechando_.cancel();
    if (c)
      c(std::move(e));
  }

  asio::io_context ioc_;
  std::unique_ptr<ContextoTLS> ctx_;
  websocket::TlsMemoria tls_; // sob mu_ depois de aberta
  tcp::socket sock_;
  std::thread linha_;
  std::atomic<std::thread::id> idLinha_; // quem ainda não a viu não é ela
  asio::steady_timer fechando_{ioc_};
  std::array<char, 256 * 1024> buf_;                   // só na linha de E/S (ou na abertura)
  std::string claro_;                                  // idem
  websocket::Leitor leitor_;                           // idem
  std::vector<websocket::Leitor::Controle> controles_; // idem
  retomavel::Transporte::AoReceber entrega_;           // idem

  std::mutex mu_;
  std::condition_variable cv_;
  std::string saida_;     // cifrado esperando o socket
  std::string lote_;      // o que está sendo mandado; só de quem tem enviando_
  bool enviando_ = false; // alguém (uma escrita ou a linha de E/S) manda saida_
  bool fechado_ = false;
  Erro erro_;
  std::string recebidos_; // dados antes de Entregar
  retomavel::Transporte::AoCair aoCair_;
};

// Prazos absolutos guardados como contagem do relógio; zero = sem prazo.
Duracao restante(const std::atomic<Relogio::rep> &prazo) {
  auto p = prazo.load();
  if (p == 0)
    return Duracao::max();
  auto resta = Instante(Relogio::duration(p)) - Relogio::now();
  return resta > Duracao::zero() ? resta : Duracao::zero();
}

class TransporteTunel final : public retomavel::Transporte {
public:
  explicit TransporteTunel(std::unique_ptr<Conexao> c) : c_(std::move(c)) {}
  ~TransporteTunel() override {
    // Solto pela própria linha de E/S, que não pode esperar por si mesma: outra tarefa
    // fecha e solta a conexão (o grupo é do processo e nunca é destruído).
    static auto *descartes = new Tarefas;
    if (c_->naLinha())
      descartes->rodar([c = std::shared_ptr<Conexao>(std::move(c_))](std::stop_token) {});
  }

  Resultado<std::size_t> Ler(std::span<std::uint8_t> destino) override {
    auto prazo = restante(prazoLeitura_);
    if (prazo == Duracao::zero())
      return Erro("tempo esgotado na leitura", TipoErro::Tempo);
    return c_->ler(destino, prazo);
  }
  bool Entregar(AoReceber aoReceber, AoCair aoCair) override {
    c_->entregar(std::move(aoReceber), std::move(aoCair));
    return true;
  }
  // Cada chamada é uma mensagem binária.
  Erro EscreverPartes(retomavel::Partes partes) override {
    auto prazo = restante(prazoEscrita_);
    if (prazo == Duracao::zero())
      return Erro("tempo esgotado na escrita", TipoErro::Tempo);
    return c_->escrever(partes, prazo);
  }
  void Fechar() override { c_->FecharJa(); }
  void Encerrar() override { c_->encerrar(); }
  void PrazoLeitura(Instante p) override { prazoLeitura_ = p.time_since_epoch().count(); }
  void PrazoEscrita(Instante p) override { prazoEscrita_ = p.time_since_epoch().count(); }

private:
  std::unique_ptr<Conexao> c_;
  std::atomic<Relogio::rep> prazoLeitura_{0}, prazoEscrita_{0};
};

} // namespace

Resultado<std::shared_ptr<retomavel::Transporte>> discarTunelWS(const ClienteHTTP &cliente,
                                                                const std::string &url,
                                                                Duracao prazo, std::size_t limite) {
  auto u = urlWebSocket(cliente, url);
  if (!u)
    return u.erro();
  auto c = std::make_unique<Conexao>(u->tls ? criarContexto(cliente) : nullptr, limite);
  if (Erro e = c->abrir(*u, prazo))
    return e;
  return std::shared_ptr<retomavel::Transporte>(std::make_shared<TransporteTunel>(std::move(c)));
}

} // namespace tavrel::agente

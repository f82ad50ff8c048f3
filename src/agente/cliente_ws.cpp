// O cliente WebSocket, feito para levar URBs pequenas de ida e volta com poucas trocas de
// tarefa. O TLS corre sobre buffers de memória sob uma trava curta: quem escreve põe a
// mensagem cifrada na fila e, se ninguém estiver mandando, manda no socket na própria tarefa
// (sem acordar a linha de E/S). Na linha de E/S (a do agente, de todas as conexões) cada
// conexão tem uma corrotina por sentido: a que disca, lê, decifra e entrega, e a que manda o
// que sobrou quando o socket enche. O io_context é da linha e vive mais que a conexão: cada
// corrotina, tratador e prazo segura o cliente (shared_from_this), nunca um this solto.
#include "agente/cliente_ws.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "agente/tls_nucleo.hpp"
#include "comum/linha.hpp"
#include "comum/texto.hpp"
#include "websocket/quadro.hpp"
#include "websocket/tls_memoria.hpp"

// Falso alarme do GCC 12 no quadro das corrotinas do Asio (aligned_new com o delete dele).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tavrel::agente {

using namespace interno;
using tcp = asio::ip::tcp;

std::optional<std::string_view> CabecalhoHTTP::campo(std::string_view nome) const {
  for (const auto &[n, v] : campos)
    if (n == nome)
      return std::string_view(v);
  return std::nullopt;
}

Resultado<CabecalhoHTTP> lerCabecalhoHTTP(std::string_view texto) {
  const Erro invalida("resposta HTTP invalida");
  CabecalhoHTTP c;
  bool primeira = true;
  while (!texto.empty()) {
    auto fim = texto.find("\r\n");
    if (fim == std::string_view::npos)
      return invalida;
    auto linha = texto.substr(0, fim);
    texto.remove_prefix(fim + 2);
    if (primeira) {
      // HTTP/1.x SP código SP motivo (o motivo pode faltar).
      if (linha.size() < 12 || linha.substr(0, 7) != "HTTP/1." || linha[8] != ' ' ||
          (linha.size() > 12 && linha[12] != ' '))
        return invalida;
      auto cod = linha.substr(9, 3);
      auto [p, ec] = std::from_chars(cod.data(), cod.data() + 3, c.status);
      if (ec != std::errc() || p != cod.data() + 3 || c.status < 100)
        return invalida;
      primeira = false;
      continue;
    }
    if (linha.empty())
      break; // a linha em branco: o resto é o corpo
    // Dobra de linha (obsoleta, começa com branco) e nomes com branco abririam espaço para
    // contrabando de campos.
    auto dois = linha.find(':');
    auto nome = linha.substr(0, dois);
    if (dois == std::string_view::npos || nome.empty() ||
        nome.find_first_of(" \t") != std::string_view::npos)
      return invalida;
    c.campos.emplace_back(minusculas(nome), aparar(linha.substr(dois + 1), " \t"));
  }
  if (primeira)
    return invalida;
  return c;
}

namespace {

// Mais que isso cifrado esperando o socket faz quem escreve esperar (nunca a linha de E/S);
// mais que isso em mensagens não lidas faz a linha de E/S parar de ler.
constexpr std::size_t LimiteFila = std::size_t{1} << 20;
// Buffer de mensagem que o cliente guarda entre as escritas, no máximo.
constexpr std::size_t MaiorGuardado = std::size_t{1} << 20;
// Resposta do upgrade (sem o corpo), no máximo.
constexpr std::size_t MaiorCabecalho = 16 * 1024;
// Corpo de uma recusa, no máximo.
constexpr std::size_t MaiorCorpoRecusa = 64 * 1024;
// Depois do fechamento do outro lado, o tempo que se espera por ele fechar o socket.
constexpr auto PrazoDespedida = std::chrono::seconds(2);
constexpr auto comTupla = asio::as_tuple(asio::use_awaitable);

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

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

class Cliente final : public ClienteWS, public std::enable_shared_from_this<Cliente> {
public:
  Cliente(LinhaES &linha, std::unique_ptr<ContextoTLS> ctx, Modo modo, std::size_t limite)
      : linha_(linha), ioc_(linha.contexto()), ctx_(std::move(ctx)), modo_(modo),
        leitor_(modo == Modo::Fluxo ? limite : std::numeric_limits<std::uint64_t>::max()),
        limite_(limite) {}

  // A corrotina de leitura segura o cliente até acabar; o fim dela é o que Parar espera. O
  // cliente é destruído por quem soltar a última referência: a face depois de Parar, ou o
  // último tratador dele na linha.
  void iniciar(Url u, Destinos destinos) {
    if (linha_.terminada()) {
      marcarSaida();
      return falharDiscagem(Erro("programa terminando"));
    }
    auto eu = shared_from_this();
    asio::co_spawn(ioc_, executar(eu, std::move(u), std::move(destinos)),
                   [eu](std::exception_ptr ex) {
                     if (ex)
                       eu->falharDiscagem(Erro("falha interna no websocket"));
                     eu->marcarSaida();
                   });
  }

  Erro Enviar(bool binaria, retomavel::Partes partes, Duracao prazo) override {
    // Na linha, um buffer do cliente, que guarda a capacidade: mensagens de centenas de KiB
    // alocadas e soltas a cada escrita custam páginas devolvidas ao sistema e falhas de página.
    // De fora dela só vêm mensagens pequenas (a sessão de controle), num buffer da chamada. (Um
    // thread_local não serve: no mingw o destrutor dele roda com a memória já solta.)
    std::string deFora;
    std::string &quadro = linha_.nela() ? quadro_ : deFora;
    quadro.clear();
    websocket::Montar(quadro, binaria ? websocket::Binario : websocket::Texto, partes,
                      mascaraNova());
    Erro e = enviar(quadro, prazo);
    if (quadro.capacity() > MaiorGuardado)
      std::string().swap(quadro); // uma mensagem rara de MiB não fica presa no cliente
    return e;
  }

  Resultado<MensagemWS> Ler(std::stop_token parar, Duracao prazo) override {
    std::stop_callback acordar(parar, [this] { acordarTodos(); });
    std::unique_lock t(mu_);
    esperar(t, prazo, [&] {
      return !mensagens_.empty() || fechado_ || fimRecebido_ || parar.stop_requested();
    });
    if (!mensagens_.empty()) {
      MensagemWS m = std::move(mensagens_.front());
      mensagens_.pop_front();
      guardados_ -= m.dados.size();
      if (pausado_ && guardados_ <= LimiteFila) {
        pausado_ = false;
        asio::post(ioc_, [eu = shared_from_this()] { eu->retomar_.cancel(); });
      }
      return m;
    }
    if (fechado_ || fimRecebido_)
      return erro_;
    if (parar.stop_requested())
      return Erro("leitura cancelada");
    return Erro("tempo esgotado na leitura", TipoErro::Tempo);
  }

  void DefinirLimite(std::size_t bytes) override { limite_ = bytes; }

  Resultado<std::size_t> LerBytes(std::span<std::uint8_t> destino, Duracao prazo) override {
    std::unique_lock t(mu_);
    esperar(t, prazo, [&] { return !recebidos_.empty() || fechado_; });
    if (recebidos_.empty()) {
      if (fechado_)
        return erro_;
      return Erro("tempo esgotado na leitura", TipoErro::Tempo);
    }
    std::size_t n = std::min(destino.size(), recebidos_.size());
    std::memcpy(destino.data(), recebidos_.data(), n);
    recebidos_.erase(0, n);
    return n;
  }

  void Entregar(retomavel::Transporte::AoReceber aoReceber,
                retomavel::Transporte::AoCair aoCair) override {
    {
      std::lock_guard t(mu_);
      if (!fechado_) {
        aoCair_ = std::move(aoCair);
        aoCair = nullptr;
      }
    }
    if (aoCair) {
      std::unique_lock t(mu_);
      Erro e = erro_;
      t.unlock();
      return aoCair(std::move(e));
    }
    // Na linha de E/S, entre duas leituras: o que já chegou vai antes, em ordem. Fechada, nada
    // mais é entregue (Parar pode já ter voltado).
    asio::post(ioc_, [eu = shared_from_this(), r = std::move(aoReceber)]() mutable {
      eu->entrega_ = std::move(r);
      std::string antes;
      {
        std::lock_guard t(eu->mu_);
        if (eu->fechado_)
          return;
        antes.swap(eu->recebidos_);
      }
      if (!antes.empty())
        eu->entrega_(bytes(antes));
    });
  }

  void Fechar(std::uint16_t codigo, std::string_view motivo, Duracao prazo) override {
    if (!mandarFechamento(codigo, motivo, prazo)) {
      std::unique_lock t(mu_);
      esperar(t, prazo, [&] { return fechado_; });
    }
    FecharJa();
  }

  void Encerrar(Duracao prazo) override {
    if (mandarFechamento(1000, "", prazo))
      return FecharJa();
    asio::post(ioc_, [eu = shared_from_this(), prazo] {
      {
        std::lock_guard t(eu->mu_);
        if (eu->fechado_)
          return; // já caiu: nada a esperar
      }
      eu->fecharNoPrazo(prazo);
    });
  }

  // Fecha o socket para os dois lados; o descritor só é solto na destruição, quando ninguém
  // mais pode estar mandando nele. Na linha de E/S, o que ainda espera (a conexão, uma
  // leitura parada, o prazo do fechamento) é cancelado, e a leitura acaba.
  void FecharJa() override {
    bool aberta = false;
    {
      std::lock_guard t(mu_);
      if (fechado_)
        return;
      fechado_ = true;
      if (!erro_)
        erro_ = Erro("conexao fechada");
      aberta = aberta_ && !*aberta_;
    }
    cv_.notify_all();
    // Aberta, o socket não muda mais e pode ser fechado de qualquer tarefa, na hora (quem
    // escreve para de esperar); na discagem, só a linha de E/S mexe nele.
    error_code ec;
    if (aberta)
      sock_.shutdown(tcp::socket::shutdown_both, ec);
    asio::post(ioc_, [eu = shared_from_this()] {
      error_code ec;
      eu->sock_.shutdown(tcp::socket::shutdown_both, ec);
      eu->sock_.cancel(ec);
      eu->retomar_.cancel();
      eu->fechando_.cancel();
    });
  }

  void Parar() override {
    FecharJa();
    if (linha_.nela())
      return;
    std::unique_lock t(mu_);
    esperarVendoALinha(t, Instante::max(), [&] { return saiu_; });
  }

private:
  void marcarSaida() {
    {
      std::lock_guard t(mu_);
      saiu_ = true;
    }
    cv_.notify_all();
  }

  void acordarTodos() {
    std::lock_guard t(mu_);
    cv_.notify_all();
  }

  template <class Pronto>
  void esperar(std::unique_lock<std::mutex> &t, Duracao prazo, Pronto pronto) {
    if (prazo == Duracao::max())
      cv_.wait(t, pronto);
    else
      cv_.wait_for(t, prazo, pronto);
  }

  // Como esperar, até fim, mas desiste quando a linha para: o que se espera dela não viria
  // mais. true quando pronto.
  template <class Pronto>
  bool esperarVendoALinha(std::unique_lock<std::mutex> &t, Instante fim, Pronto pronto) {
    if (fim == Instante::max())
      return cv_.wait(t, linha_.saida(), pronto);
    return cv_.wait_until(t, linha_.saida(), fim, pronto);
  }

  // Na linha de E/S: a discagem e depois a leitura até a conexão cair. eu segura o cliente.
  asio::awaitable<void> executar(std::shared_ptr<Cliente> /*eu*/, Url u, Destinos destinos) {
    Erro e = co_await abrir(u, destinos);
    if (e)
      co_return falharDiscagem(std::move(e));
    {
      std::lock_guard t(mu_);
      aberta_.emplace();
    }
    cv_.notify_all();
    avisarAbertura();
    co_await ler();
  }

  void falharDiscagem(Erro e) {
    {
      std::lock_guard t(mu_);
      if (!aberta_)
        aberta_ = e;
    }
    avisarAbertura();
    cair(std::move(e));
  }

public:
  // A discagem sem esperar: o prazo e a parada correm na linha, o nome é consultado fora dela.
  // Numa recusa do servidor, a resposta vai para *recusa (se houver) antes de pronto.
  void discarSemEsperar(Url u, Duracao prazo, std::stop_token parar, AoDiscar pronto,
                        std::shared_ptr<std::optional<RespostaHTTP>> recusa = nullptr) {
    {
      std::lock_guard t(mu_);
      aoAbrir_ = std::move(pronto);
      recusaPara_ = std::move(recusa);
    }
    // Até a decisão, quem segura o cliente é o prazo, na linha: a consulta do nome pode viver
    // mais que a linha e só o vê de forma fraca (um cliente solto fora dela usaria o io_context
    // já destruído).
    asio::post(ioc_, [eu = shared_from_this(), prazo] {
      if (eu->decidida())
        return;
      if (prazo == Duracao::max())
        eu->prazoDiscagem_.expires_at(asio::steady_timer::time_point::max());
      else
        eu->prazoDiscagem_.expires_after(prazo);
      eu->prazoDiscagem_.async_wait([eu](error_code ec) {
        if (!ec)
          eu->desistir(Erro("tempo esgotado", TipoErro::Tempo));
      });
    });
    std::weak_ptr<Cliente> fraco = shared_from_this();
    auto postar = linha_.postarDeFora();
    auto desistirNaLinha = [fraco, postar](const char *motivo) {
      postar([fraco, motivo] {
        if (auto eu = fraco.lock())
          eu->desistir(Erro(motivo));
      });
    };
    pararDiscagem_.emplace(std::move(parar),
                           [desistirNaLinha] { desistirNaLinha("discagem cancelada"); });
    linhaTerminando_.emplace(linha_.terminando(),
                             [desistirNaLinha] { desistirNaLinha("programa terminando"); });
    resolverSemEsperar(u, [fraco, postar, u](Resultado<Destinos> d) mutable {
      postar([fraco, u = std::move(u), d = std::move(d)]() mutable {
        auto eu = fraco.lock();
        if (!eu)
          return;
        if (!d)
          eu->desistir(d.erro());
        if (!d || eu->decidida())
          return eu->marcarSaida(); // a leitura nem começou
        eu->iniciar(std::move(u), std::move(*d));
      });
    });
  }

private:
  bool decidida() {
    std::lock_guard t(mu_);
    return aberta_.has_value();
  }

  // Na linha: a discagem acaba com este erro, se ainda não acabou.
  void desistir(Erro e) {
    {
      std::lock_guard t(mu_);
      if (aberta_)
        return;
      aberta_ = e;
    }
    cv_.notify_all();
    avisarAbertura();
    FecharJa();
  }

  // O resultado da discagem, uma vez, para quem discou sem esperar.
  void avisarAbertura() {
    AoDiscar f;
    Erro e;
    {
      std::lock_guard t(mu_);
      if (!aberta_ || !aoAbrir_)
        return;
      f = std::move(aoAbrir_);
      aoAbrir_ = nullptr;
      e = *aberta_;
      if (e && recusa_ && recusaPara_)
        *recusaPara_ = std::move(recusa_);
    }
    prazoDiscagem_.cancel(); // na linha: solta quem segurava o cliente até a decisão
    if (e)
      return f(std::move(e));
    f(std::shared_ptr<ClienteWS>(shared_from_this()));
  }

  asio::awaitable<Erro> abrir(const Url &u, const Destinos &destinos) {
    if (auto [ec, fim] = co_await asio::async_connect(sock_, destinos, comTupla); ec)
      co_return erroDeRede(ec, ctx_.get());
    // Túneis levam URBs pequenas de ida e volta: sem Nagle, nada espera o ACK atrasado.
    error_code ec;
    sock_.set_option(tcp::no_delay(true), ec);
    if (ctx_) {
      if (Erro e = prepararTLS(u))
        co_return e;
      for (;;) {
        int r = SSL_do_handshake(tls_.ssl());
        int falha = r == 1 ? SSL_ERROR_NONE : SSL_get_error(tls_.ssl(), r);
        std::string saida;
        tls_.puxarCifrado(saida);
        if (!saida.empty()) {
          auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(saida), comTupla);
          if (ec)
            co_return erroDeRede(ec, ctx_.get());
        }
        if (r == 1)
          break;
        if (falha != SSL_ERROR_WANT_READ)
          co_return erroTLS(ctx_.get());
        if (auto ec = co_await receberCifrado())
          co_return erroDeRede(ec, ctx_.get());
      }
    }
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
    if (auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(cifrado), comTupla); ec)
      co_return erroDeRede(ec, ctx_.get());
    // A resposta do upgrade; o que vier depois da linha em branco já é WebSocket.
    std::string claro;
    std::size_t fimCab;
    while ((fimCab = claro.find("\r\n\r\n")) == std::string::npos) {
      if (claro.size() > MaiorCabecalho)
        co_return Erro("websocket: resposta do servidor grande demais");
      if (auto ec = co_await receberCifrado())
        co_return erroDeRede(ec, ctx_.get());
      if (Erro e = decifrar(claro))
        co_return e;
    }
    auto cab = lerCabecalhoHTTP(std::string_view(claro).substr(0, fimCab + 4));
    if (!cab)
      co_return Erro("websocket: resposta invalida do servidor");
    claro.erase(0, fimCab + 4);
    if (cab->status != 101)
      co_return co_await recusada(*cab, std::move(claro));
    if (Erro e = conferirUpgrade(*cab, k))
      co_return e;
    error_code nb;
    sock_.non_blocking(true, nb);
    if (nb)
      co_return erroDeRede(nb, nullptr);
    co_return tratarClaro(claro);
  }

  // Uma resposta sem upgrade: guarda o status e o corpo (até o tamanho declarado, no máximo
  // MaiorCorpoRecusa; o que não chegar não faz falta para julgar a recusa).
  asio::awaitable<Erro> recusada(const CabecalhoHTTP &cab, std::string corpo) {
    std::size_t tamanho = 0;
    if (auto cl = cab.campo("content-length")) {
      auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), tamanho);
      if (ec != std::errc() || p != cl->data() + cl->size())
        tamanho = 0;
    }
    tamanho = std::min(tamanho, MaiorCorpoRecusa);
    while (corpo.size() < tamanho) {
      if (co_await receberCifrado() || decifrar(corpo))
        break;
    }
    corpo.resize(std::min(corpo.size(), tamanho));
    {
      std::lock_guard t(mu_);
      recusa_ = RespostaHTTP{cab.status, std::move(corpo)};
    }
    co_return Erro(fmt::format("o servidor recusou {} (HTTP {})",
                               modo_ == Modo::Fluxo ? "o tunel" : "a conexao", cab.status));
  }

  static Erro conferirUpgrade(const CabecalhoHTTP &cab, const std::string &chave) {
    if (!temToken(cab.campo("upgrade").value_or(""), "websocket") ||
        !temToken(cab.campo("connection").value_or(""), "upgrade"))
      return Erro("websocket: resposta sem upgrade");
    std::string esperado = chave + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(esperado.data()), esperado.size(), sha);
    if (cab.campo("sec-websocket-accept") != paraBase64(std::span<const unsigned char>(sha)))
      return Erro("websocket: aceite invalido do servidor");
    return {};
  }

  asio::awaitable<error_code> receberCifrado() {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf_), comTupla);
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

  // Na linha de E/S, fora de mu_: uma leitura por vez, tratada antes da próxima.
  asio::awaitable<void> ler() {
    for (;;) {
      auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf_), comTupla);
      Erro e;
      if (ec) {
        e = ec == asio::error::eof ? Erro("conexao fechada pelo outro lado", TipoErro::Fim)
                                   : erroDeRede(ec, ctx_.get());
      } else {
        claro_.clear();
        std::unique_lock t(mu_);
        // Fechada, o que chegou não é mais entregue: Parar de outra tarefa pode já ter voltado.
        e = fechado_ ? erro_ : decifrar(claro_, std::span(buf_.data(), n));
        // O TLS pode ter resposta a dar (uma troca de chaves pedida pelo servidor).
        if (!e && tls_.temCifrado() && !fechado_) {
          tls_.puxarCifrado(saida_);
          comecarEnvio(t);
        }
      }
      if (!e)
        e = tratarClaro(claro_);
      if (e)
        co_return cair(std::move(e));
      std::unique_lock t(mu_);
      // Mensagens demais sem ler: espera Ler tirar da fila (ou a conexão fechar).
      while (guardados_ > LimiteFila && !fechado_) {
        pausado_ = true;
        t.unlock();
        retomar_.expires_at(asio::steady_timer::time_point::max());
        co_await retomar_.async_wait(comTupla);
        t.lock();
      }
      if (fechado_) {
        t.unlock();
        co_return cair(Erro("conexao fechada"));
      }
    }
  }

  // Na linha de E/S (ou na abertura, antes dela), fora de mu_: quadros do servidor. Os
  // controles são respondidos.
  Erro tratarClaro(std::string &claro) {
    if (despedida_)
      return {}; // depois do fechamento, nada mais vale
    controles_.clear();
    Erro e = leitor_.Consumir(
        std::span(reinterpret_cast<std::uint8_t *>(claro.data()), claro.size()),
        [this](const websocket::Leitor::Pedaco &p) {
          modo_ == Modo::Fluxo ? noFluxo(p) : naMensagem(p);
        },
        controles_);
    if (e)
      return e;
    if (grande_)
      return Erro("websocket: mensagem maior que o limite");
    for (auto &c : controles_) {
      if (c.op == websocket::Ping) {
        std::string q;
        const std::span<const std::uint8_t> partes[] = {bytes(c.carga)};
        websocket::Montar(q, websocket::Pong, partes, mascaraNova());
        if (Erro e = enviar(q, Duracao::zero()))
          return e;
      } else if (c.op == websocket::Fechamento) {
        // Devolve o código do outro lado, como pede o protocolo, antes de fechar.
        std::uint16_t codigo = 1000;
        if (c.carga.size() >= 2)
          codigo = static_cast<std::uint16_t>(static_cast<std::uint8_t>(c.carga[0]) << 8 |
                                              static_cast<std::uint8_t>(c.carga[1]));
        mandarFechamento(codigo, "", Duracao::zero());
        despedirTLS();
        // O socket só fecha quando o outro lado terminar (ou no prazo): fechar antes, com a
        // despedida dele ainda por ler, mandaria um RST que apaga a nossa.
        despedida_ = true;
        {
          std::lock_guard t(mu_);
          if (!erro_)
            erro_ = Erro("conexao fechada pelo outro lado", TipoErro::Fim);
          fimRecebido_ = true;
        }
        cv_.notify_all();
        fecharNoPrazo(PrazoDespedida);
        return {};
      }
    }
    return {};
  }

  // Na linha de E/S: fecha já quando o prazo passar (FecharJa cancela).
  void fecharNoPrazo(Duracao prazo) {
    fechando_.expires_after(prazo);
    fechando_.async_wait([eu = shared_from_this()](error_code ec) {
      if (!ec)
        eu->FecharJa();
    });
  }

  // O túnel é um fluxo de bytes: a fronteira das mensagens não importa, e texto não é dele.
  // Sem entrega, os dados ficam em recebidos_.
  void noFluxo(const websocket::Leitor::Pedaco &p) {
    if (p.tipo != websocket::Binario || p.dados.empty())
      return;
    if (entrega_)
      return entrega_(p.dados);
    std::lock_guard t(mu_);
    recebidos_.append(reinterpret_cast<const char *>(p.dados.data()), p.dados.size());
    cv_.notify_all();
  }

  void naMensagem(const websocket::Leitor::Pedaco &p) {
    if (p.inicio)
      montando_.clear();
    const std::size_t limite = limite_;
    if (grande_ || montando_.size() > limite || p.dados.size() > limite - montando_.size()) {
      grande_ = true;
      return;
    }
    montando_.append(reinterpret_cast<const char *>(p.dados.data()), p.dados.size());
    if (!p.fim)
      return;
    {
      std::lock_guard t(mu_);
      guardados_ += montando_.size();
      mensagens_.push_back(MensagemWS{std::move(montando_), p.tipo == websocket::Binario});
    }
    montando_.clear();
    cv_.notify_all();
  }

  // O quadro de fechamento, uma vez só (o nosso ou a resposta ao do outro lado). true: falhou.
  bool mandarFechamento(std::uint16_t codigo, std::string_view motivo, Duracao prazo) {
    if (fechamentoMandado_.exchange(true))
      return false;
    std::string carga{static_cast<char>(codigo >> 8), static_cast<char>(codigo & 0xFF)};
    carga.append(motivo.substr(0, 123)); // a carga de um controle cabe em 125 bytes
    std::string q;
    const std::span<const std::uint8_t> partes[] = {bytes(carga)};
    websocket::Montar(q, websocket::Fechamento, partes, mascaraNova());
    return bool(enviar(q, prazo));
  }

  // Depois do fechamento do WebSocket, o close_notify: sem ele o TLS do outro lado vê a
  // conexão truncada, e não um fechamento limpo.
  void despedirTLS() {
    std::unique_lock t(mu_);
    naOrdem(t, 0, [](Cliente &eu, std::unique_lock<std::mutex> &t) {
      if (!eu.tls_.ativo() || eu.fechado_)
        return;
      SSL_shutdown(eu.tls_.ssl());
      eu.tls_.puxarCifrado(eu.saida_);
      eu.comecarEnvio(t);
    });
  }

  // Só a linha cifra e manda, na ordem das chamadas: na linha, sem nada de fora ainda a caminho,
  // f roda já; senão vai para a fila da linha, atrás do resto. Sob mu_; f roda sob mu_.
  using NaLinha = std::function<void(Cliente &, std::unique_lock<std::mutex> &)>;
  void naOrdem(std::unique_lock<std::mutex> &t, std::size_t bytes, NaLinha f) {
    if (linha_.nela() && aCaminho_ == 0)
      return f(*this, t);
    ++aCaminho_;
    bytesACaminho_ += bytes;
    asio::post(ioc_, [eu = shared_from_this(), bytes, f = std::move(f)] {
      std::unique_lock t(eu->mu_);
      --eu->aCaminho_;
      eu->bytesACaminho_ -= bytes;
      f(*eu, t);
    });
  }

  // Põe a mensagem na fila, cifrada pela linha; na linha, manda na hora o que o socket aceitar,
  // sem bloquear. O que não coube fica com o escritor, que espera o socket aceitar mais.
  Erro enviar(std::string_view claro, Duracao prazo) {
    std::unique_lock t(mu_);
    // Na linha, esperar travaria quem manda o que está na fila (e as outras conexões).
    auto cabe = [&] { return saida_.size() + bytesACaminho_ <= LimiteFila || fechado_; };
    if (!cabe() && !linha_.nela()) {
      const auto agora = std::chrono::steady_clock::now();
      const Instante fim = prazo >= Instante::max() - agora ? Instante::max() : agora + prazo;
      if (!esperarVendoALinha(t, fim, cabe))
        return linha_.saida().stop_requested() ? Erro("programa terminando")
                                               : Erro("tempo esgotado na escrita", TipoErro::Tempo);
    }
    if (fechado_)
      return erro_;
    if (linha_.nela() && aCaminho_ == 0)
      return cifrarEMandar(claro, t);
    naOrdem(t, claro.size(),
            [claro = std::string(claro)](Cliente &eu, std::unique_lock<std::mutex> &t) {
              (void)eu.cifrarEMandar(claro, t);
            });
    return {};
  }

  // Na linha, sob mu_.
  Erro cifrarEMandar(std::string_view claro, std::unique_lock<std::mutex> &t) {
    if (fechado_)
      return erro_;
    if (!tls_.cifrar(claro, saida_)) {
      Erro e = erroTLS(ctx_.get());
      falhar(e, t);
      return e;
    }
    comecarEnvio(t);
    return {};
  }

  // Na linha, sob mu_: uma escrita por vez; se nenhuma está em curso, esta começa aqui mesmo.
  void comecarEnvio(std::unique_lock<std::mutex> &t) {
    if (enviando_)
      return;
    enviando_ = true;
    if (!despejar(t))
      asio::co_spawn(ioc_, escritor(shared_from_this()), asio::detached);
  }

  // Com enviando_ e mu_: manda a fila até ela acabar (true, enviando_ solto), ou até o socket
  // encher (false: o resto fica com o escritor). Manda fora da trava: a leitura decifra
  // enquanto isso.
  bool despejar(std::unique_lock<std::mutex> &t) {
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
        return false;
      }
      if (ec) {
        falhar(erroDeRede(ec, nullptr), t);
        break;
      }
      cv_.notify_all();
    }
    enviando_ = false;
    return true;
  }

  // Na linha de E/S, com enviando_: espera o socket aceitar mais e manda o resto. eu segura o
  // cliente.
  asio::awaitable<void> escritor(std::shared_ptr<Cliente> /*eu*/) {
    for (;;) {
      auto [ec] = co_await sock_.async_wait(tcp::socket::wait_write, comTupla);
      std::unique_lock t(mu_);
      if (ec) {
        falhar(erroDeRede(ec, nullptr), t);
        enviando_ = false;
        co_return;
      }
      if (despejar(t))
        co_return;
    }
  }

  // Sob mu_: a conexão não serve mais.
  void falhar(Erro e, std::unique_lock<std::mutex> &t) {
    if (!erro_)
      erro_ = std::move(e);
    t.unlock();
    FecharJa();
    t.lock();
  }

  // Na linha de E/S: avisa a queda uma vez; depois disso a leitura acaba.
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
    if (c)
      c(std::move(e));
  }

  LinhaES &linha_;
  asio::io_context &ioc_; // o da linha
  std::unique_ptr<ContextoTLS> ctx_;
  const Modo modo_;
  websocket::TlsMemoria tls_; // sob mu_ depois de aberta
  tcp::socket sock_{ioc_};
  asio::steady_timer fechando_{ioc_};
  asio::steady_timer retomar_{ioc_};
  std::array<char, 256 * 1024> buf_;                   // só na linha de E/S
  std::string claro_;                                  // idem
  std::string quadro_;                                 // idem: o quadro que Enviar monta
  websocket::Leitor leitor_;                           // idem
  std::vector<websocket::Leitor::Controle> controles_; // idem
  retomavel::Transporte::AoReceber entrega_;           // idem
  std::string montando_;                               // idem
  bool grande_ = false;                                // idem
  bool despedida_ = false;                             // idem: o fechamento do outro lado chegou
  std::atomic<std::size_t> limite_;
  std::atomic<bool> fechamentoMandado_{false};

  std::mutex mu_;
  std::condition_variable_any cv_; // também acorda com a saída da linha
  std::optional<Erro> aberta_;     // o resultado da discagem
  AoDiscar aoAbrir_;               // de quem discou sem esperar, até aberta_
  asio::steady_timer prazoDiscagem_{ioc_};
  std::optional<std::stop_callback<std::function<void()>>> pararDiscagem_, linhaTerminando_;
  std::optional<RespostaHTTP> recusa_;
  std::shared_ptr<std::optional<RespostaHTTP>> recusaPara_; // de quem espera a discagem
  // Só a linha mexe nestes três (sob mu_: quem escreve de fora olha o tamanho da fila).
  std::string saida_;     // cifrado esperando o socket
  std::string lote_;      // o que está sendo mandado
  bool enviando_ = false; // uma escrita (ou o escritor) manda saida_
  // Mensagens de fora da linha postadas nela e ainda não cifradas, e os seus bytes.
  std::size_t aCaminho_ = 0, bytesACaminho_ = 0;
  bool fechado_ = false;
  bool saiu_ = false;        // a corrotina de leitura acabou
  bool fimRecebido_ = false; // o fechamento do outro lado chegou: Ler não espera mais
  Erro erro_;
  std::string recebidos_; // modo Fluxo: dados antes de Entregar
  retomavel::Transporte::AoCair aoCair_;
  std::deque<MensagemWS> mensagens_; // modo Mensagens: inteiras, ainda não lidas
  std::size_t guardados_ = 0;        // bytes em mensagens_
  bool pausado_ = false;             // a leitura espera Ler esvaziar mensagens_
};

} // namespace

namespace {

void discar(LinhaES &linha, const ClienteHTTP &cliente, const std::string &url, Duracao prazo,
            ClienteWS::Modo modo, std::size_t limite, std::stop_token parar,
            ClienteWS::AoDiscar pronto, std::shared_ptr<std::optional<RespostaHTTP>> recusa) {
  if (linha.terminada())
    return pronto(Erro("programa terminando"));
  auto u = urlWebSocket(cliente, url);
  if (!u)
    return pronto(u.erro());
  auto c =
      std::make_shared<Cliente>(linha, u->tls ? criarContexto(cliente) : nullptr, modo, limite);
  c->discarSemEsperar(std::move(*u), prazo, std::move(parar), std::move(pronto), std::move(recusa));
}

} // namespace

void ClienteWS::DiscarSemEsperar(LinhaES &linha, const ClienteHTTP &cliente, const std::string &url,
                                 Duracao prazo, Modo modo, std::size_t limite,
                                 std::stop_token parar, AoDiscar pronto) {
  discar(linha, cliente, url, prazo, modo, limite, std::move(parar), std::move(pronto), nullptr);
}

Resultado<std::shared_ptr<ClienteWS>> ClienteWS::Discar(LinhaES &linha, const ClienteHTTP &cliente,
                                                        const std::string &url, Duracao prazo,
                                                        Modo modo, std::size_t limite,
                                                        std::optional<RespostaHTTP> *recusa,
                                                        std::stop_token parar) {
  // Na linha, a espera pela abertura travaria a própria linha que disca.
  if (linha.nela())
    return Erro("websocket: discagem na linha de E/S");
  // O resultado vem da linha, uma vez; se ela parar antes, não vem mais.
  struct Espera {
    std::optional<Resultado<std::shared_ptr<ClienteWS>>> r;
    Sinal veio; // depois de r
  };
  auto espera = std::make_shared<Espera>();
  auto recusada = std::make_shared<std::optional<RespostaHTTP>>();
  discar(
      linha, cliente, url, prazo, modo, limite, std::move(parar),
      [espera](Resultado<std::shared_ptr<ClienteWS>> r) {
        espera->r = std::move(r);
        espera->veio.disparar();
      },
      recusada);
  if (!espera->veio.esperar(Duracao::max(), linha.saida()))
    return Erro("programa terminando");
  if (recusa && *recusada)
    *recusa = std::move(*recusada);
  return std::move(*espera->r);
}

} // namespace tavrel::agente

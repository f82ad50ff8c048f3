#include "agente/tunel.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "comum/hora.hpp"
#include "comum/linha.hpp"
#include "comum/log.hpp"
#include "comum/sincronia.hpp"

namespace tavrel::agente {

using retomavel::Transporte;

// Falso alarme do GCC 12 no quadro das corrotinas do Asio (aligned_new com o delete dele).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// O aperto de um transporte novo, no máximo.
constexpr auto PrazoAperto = 10s;

std::string escapar(const std::string &s) {
  std::string r;
  // The unsigned type matters: a negative char would be invalid for isalnum and would print
  // wrongly in hex. Bytes are escaped one by one, so a space gives "%20" and a UTF-8 "é" gives
  // "%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      r.push_back(char(c));
    else
      r += fmt::format("%{:02X}", c);
  }
  return r;
}

// Duração no formato curto, como 1.734s.
std::string curta(Duracao d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  // The point stops the trimming, so zeros of the whole part survive: 1500 ms goes from "1.500" to
  // "1.5s", and 10000 ms from "10.000" to "10s".
  while (s.back() == '0')
    s.pop_back();
  if (s.back() == '.')
    s.pop_back();
  return s + "s";
}

} // namespace

std::string urlTunel(const std::string &servidor, const std::string &sessao, std::int64_t canal,
                     const std::string &lado) {
  std::string base = servidor;
  if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/ws") == 0)
    base.resize(base.size() - 3);
  return fmt::format("{}/tunel?sessao={}&canal={}&lado={}", base, escapar(sessao), canal,
                     escapar(lado));
}

void dialTunel(LinhaES &linha, const Config &cfg, const std::string &sessao, std::int64_t canal,
               const std::string &lado, std::stop_token parar, AoDiscarTunel pronto) {
  auto url = urlTunel(cfg.Atual().servidor, sessao, canal, lado);
  discarTunelWS(linha, clienteHTTP(Duracao::zero()), url, 25s, LimiteMensagemTunel,
                std::move(parar), std::move(pronto));
}

namespace {

// Quem mantém um fluxo, na linha. Tudo aqui só é tocado nela: os avisos de fora (discagem,
// aperto, queda, parada) são postados, mudam o estado e acordam a corrotina, que confere o
// que esperava.
struct Mantenedor : std::enable_shared_from_this<Mantenedor> {
  Mantenedor(LinhaES &l, std::shared_ptr<retomavel::Fluxo> fl, std::int64_t c, std::string la,
             FuncaoDiscar d)
      : linha(l), f(std::move(fl)), canal(c), lado(std::move(la)), discar(std::move(d)),
        acordar(l.contexto()) {}

  LinhaES &linha;
  const std::shared_ptr<retomavel::Fluxo> f;
  const std::int64_t canal;
  const std::string lado;
  const FuncaoDiscar discar;
  asio::steady_timer acordar;
  bool acordado = false;
  bool parado = false;
  std::stop_source pararDiscagem; // a parada chega à discagem em curso
  std::optional<std::stop_callback<std::function<void()>>> aoParar;

  // Na linha, vindo de qualquer tarefa: muda o estado e acorda a corrotina.
  template <class F> void avisar(F mudar) {
    asio::post(linha.contexto(), [fraco = weak_from_this(), mudar = std::move(mudar)]() mutable {
      if (auto eu = fraco.lock()) {
        mudar(*eu);
        eu->acordado = true;
        eu->acordar.cancel();
      }
    });
  }

  // Dorme até o limite ou um aviso.
  asio::awaitable<void> esperar(Duracao limite) {
    if (!std::exchange(acordado, false)) {
      acordar.expires_after(limite);
      co_await acordar.async_wait(asio::as_tuple(asio::use_awaitable));
      acordado = false;
    }
  }

  bool acabou() const { return parado || f->Encerrado(); }

  asio::awaitable<Resultado<std::shared_ptr<Transporte>>> discarUm() {
    auto r = std::make_shared<std::optional<Resultado<std::shared_ptr<Transporte>>>>();
    discar(pararDiscagem.get_token(), [eu = shared_from_this(), r](auto t) {
      eu->avisar([r, t = std::move(t)](Mantenedor &) mutable { *r = std::move(t); });
    });
    while (!*r && !parado)
      co_await esperar(1h);
    if (!*r)
      co_return Erro("parado"); // o transporte que ainda vier é solto (e fechado) no aviso
    co_return std::move(**r);
  }

  asio::awaitable<Erro> conectar(const std::shared_ptr<Transporte> &t) {
    auto r = std::make_shared<std::optional<Erro>>();
    f->ConectarSemEsperar(t, [eu = shared_from_this(), r](Erro e) {
      eu->avisar([r, e = std::move(e)](Mantenedor &) mutable { *r = std::move(e); });
    });
    const auto ate = std::chrono::steady_clock::now() + PrazoAperto;
    while (!*r && !parado && std::chrono::steady_clock::now() < ate)
      co_await esperar(ate - std::chrono::steady_clock::now());
    if (!*r) {
      t->Fechar(); // o aperto acaba com a queda, e o resultado dele não importa mais
      co_return Erro(parado ? "parado" : "tempo esgotado no aperto do tunel");
    }
    co_return std::move(**r);
  }

  // Até a perda do transporte ligado, o fim do fluxo ou a parada.
  asio::awaitable<void> vigiar(const std::weak_ptr<Transporte> &atual) {
    using Relogio = std::chrono::steady_clock;
    auto perdeu = std::make_shared<bool>(false);
    f->AoPerderTransporte([eu = shared_from_this(), perdeu] {
      eu->avisar([perdeu](Mantenedor &) { *perdeu = true; });
    });
    auto queda = atrasoDeQueda(std::getenv("TAVREL_TESTE_QUEDA"), agoraNs());
    auto derrubarEm = queda ? Relogio::now() + *queda : Relogio::time_point::max();
    while (!*perdeu && !acabou()) {
      if (Relogio::now() >= derrubarEm) {
        derrubarEm = Relogio::time_point::max();
        if (auto t = atual.lock()) {
          logf("TESTE: derrubando o tunel depois de {}", curta(*queda));
          t->Fechar();
        }
      }
      co_await esperar(derrubarEm == Relogio::time_point::max() ? Duracao(1h)
                                                                : derrubarEm - Relogio::now());
    }
  }

  asio::awaitable<void> manter(std::function<void()> aoSair) {
    // Quem para o agente não espera o fim do fluxo: nem a pausa nem a discagem seguram a parada.
    while (!acabou()) {
      Duracao espera = 300ms;
      // Só uma referência fraca: o modo de teste não prende o transporte que o fluxo largou.
      std::weak_ptr<Transporte> atual;
      while (!acabou()) {
        auto t = co_await discarUm();
        if (t && !acabou() && !co_await conectar(*t)) {
          atual = *t;
          break;
        }
        if (acabou())
          break;
        co_await esperar(espera);
        espera = std::min<Duracao>(espera * 2, 2s);
      }
      if (acabou())
        break;
      co_await vigiar(atual);
      if (!acabou())
        logf("tunel {} ({}) caiu: reconectando", canal, lado);
    }
    if (aoSair)
      aoSair();
  }
};

} // namespace

void manterFluxo(LinhaES &linha, std::shared_ptr<retomavel::Fluxo> f, std::int64_t canal,
                 std::string lado, FuncaoDiscar discar, std::stop_token parar,
                 std::function<void()> aoSair) {
  auto m =
      std::make_shared<Mantenedor>(linha, std::move(f), canal, std::move(lado), std::move(discar));
  m->aoParar.emplace(std::move(parar), [fraco = std::weak_ptr<Mantenedor>(m)] {
    if (auto m = fraco.lock())
      m->avisar([](Mantenedor &eu) {
        eu.parado = true;
        eu.pararDiscagem.request_stop();
      });
  });
  asio::co_spawn(linha.contexto(), m->manter(std::move(aoSair)), [m](std::exception_ptr ex) {
    if (ex)
      logf("tunel {} ({}): falha interna ao manter o fluxo", m->canal, m->lado);
  });
}

std::vector<Duracao> latenciasDe(const Fluxos &fs) {
  std::vector<Duracao> r;
  // Values follow the set's pointer order, so a position says nothing about the channel.
  r.reserve(fs.size());
  for (const auto &f : fs)
    r.push_back(f->Latencia());
  return r;
}

std::optional<Duracao> atrasoDeQueda(const char *valor, std::int64_t relogioNs) {
  if (!valor)
    return std::nullopt;
  std::int64_t n = 0;
  auto fim = valor + std::strlen(valor);
  auto [p, ec] = std::from_chars(valor, fim, n);
  // The whole text must be a number, so "5s" is refused, and the upper bound keeps n * 1000 far
  // from overflow. With n = 3 and a clock of 7000001234, the remainder by 3000 is 2234, giving
  // 2.734 s.
  if (ec != std::errc() || p != fim || n < 1 || n > 1'000'000'000)
    return std::nullopt;
  return 500ms + std::chrono::milliseconds(relogioNs % (n * 1000));
}

} // namespace tavrel::agente

#include "agente/tunel.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "comum/log.hpp"
#include "comum/sincronia.hpp"

namespace tavrel::agente {

using retomavel::Transporte;

namespace {

using namespace std::chrono_literals;

std::string escapar(const std::string &s) {
  std::string r;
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

Resultado<std::shared_ptr<Transporte>> dialTunel(const Config &cfg, const std::string &sessao,
                                                 std::int64_t canal, const std::string &lado) {
  auto url = urlTunel(cfg.Atual().servidor, sessao, canal, lado);
  auto t = discarTunelWS(clienteHTTP(Duracao::zero()), url, 25s, LimiteMensagemTunel);
  if (t)
    simularQueda(*t);
  return t;
}

void manterFluxo(const std::shared_ptr<retomavel::Fluxo> &f, std::int64_t canal,
                 const std::string &lado, const FuncaoDiscar &discar) {
  for (;;) {
    Duracao espera = 300ms;
    for (;;) {
      if (f->Encerrado())
        return;
      auto t = discar();
      if (t && !f->Conectar(*t))
        break;
      if (f->Encerrado())
        return;
      std::this_thread::sleep_for(espera);
      espera = std::min<Duracao>(espera * 2, 2s);
    }
    // Caiu avisa a perda do transporte ou o fim do fluxo; o prazo só reconfere o fim.
    while (!f->Caiu().esperar(1s) && !f->Encerrado()) {
    }
    if (f->Encerrado())
      return;
    logf("tunel {} ({}) caiu: reconectando", canal, lado);
  }
}

std::optional<Duracao> atrasoDeQueda(const char *valor, std::int64_t relogioNs) {
  if (!valor)
    return std::nullopt;
  std::int64_t n = 0;
  auto fim = valor + std::strlen(valor);
  auto [p, ec] = std::from_chars(valor, fim, n);
  if (ec != std::errc() || p != fim || n < 1 || n > 1'000'000'000)
    return std::nullopt;
  return 500ms + std::chrono::milliseconds(relogioNs % (n * 1000));
}

void simularQueda(const std::shared_ptr<Transporte> &t) {
  auto agora = std::chrono::system_clock::now().time_since_epoch();
  auto d = atrasoDeQueda(std::getenv("TAVREL_TESTE_QUEDA"),
                         std::chrono::duration_cast<std::chrono::nanoseconds>(agora).count());
  if (!d)
    return;
  // Só uma referência fraca: o temporizador não prende o transporte depois de descartado.
  rodarSolta([fraco = std::weak_ptr<Transporte>(t), d = *d] {
    std::this_thread::sleep_for(d);
    if (auto t = fraco.lock()) {
      logf("TESTE: derrubando o tunel depois de {}", curta(d));
      t->Fechar();
    }
  });
}

} // namespace tavrel::agente

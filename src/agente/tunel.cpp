#include "agente/tunel.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "comum/hora.hpp"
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

Resultado<std::shared_ptr<Transporte>> dialTunel(LinhaES &linha, const Config &cfg,
                                                 const std::string &sessao, std::int64_t canal,
                                                 const std::string &lado, std::stop_token parar) {
  auto url = urlTunel(cfg.Atual().servidor, sessao, canal, lado);
  return discarTunelWS(linha, clienteHTTP(Duracao::zero()), url, 25s, LimiteMensagemTunel,
                       std::move(parar));
}

void manterFluxo(const std::shared_ptr<retomavel::Fluxo> &f, std::int64_t canal,
                 const std::string &lado, const FuncaoDiscar &discar, std::stop_token parar) {
  using Relogio = std::chrono::steady_clock;
  for (;;) {
    Duracao espera = 300ms;
    // Só uma referência fraca: o modo de teste não prende o transporte que o fluxo largou.
    std::weak_ptr<Transporte> atual;
    // Quem para o agente não espera o fim do fluxo: nem a pausa nem a discagem seguram a parada.
    for (;;) {
      if (f->Encerrado() || parar.stop_requested())
        return;
      auto t = discar(parar);
      if (t && !f->Conectar(*t)) {
        atual = *t;
        break;
      }
      if (f->Encerrado() || !dormir(espera, parar))
        return;
      espera = std::min<Duracao>(espera * 2, 2s);
    }
    auto queda = atrasoDeQueda(std::getenv("TAVREL_TESTE_QUEDA"), agoraNs());
    auto derrubarEm = queda ? Relogio::now() + *queda : Relogio::time_point::max();
    // Caiu avisa a perda do transporte ou o fim do fluxo; o prazo só reconfere o fim e a
    // queda do modo de teste.
    for (;;) {
      auto resta =
          derrubarEm == Relogio::time_point::max() ? Duracao(1s) : derrubarEm - Relogio::now();
      if (f->Caiu().esperar(std::clamp<Duracao>(resta, 0ms, 1s)) || f->Encerrado() ||
          parar.stop_requested())
        break;
      if (Relogio::now() >= derrubarEm) {
        derrubarEm = Relogio::time_point::max();
        if (auto t = atual.lock()) {
          logf("TESTE: derrubando o tunel depois de {}", curta(*queda));
          t->Fechar();
        }
      }
    }
    if (f->Encerrado() || parar.stop_requested())
      return;
    logf("tunel {} ({}) caiu: reconectando", canal, lado);
  }
}

std::vector<Duracao> latenciasDe(const Fluxos &fs) {
  std::vector<Duracao> r;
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
  if (ec != std::errc() || p != fim || n < 1 || n > 1'000'000'000)
    return std::nullopt;
  return 500ms + std::chrono::milliseconds(relogioNs % (n * 1000));
}

} // namespace tavrel::agente

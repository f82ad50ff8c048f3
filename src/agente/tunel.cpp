#include "agente/tunel.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "comum/log.hpp"

namespace tavrel::agente {

using retomavel::Instante;
using retomavel::Relogio;
using retomavel::Transporte;

namespace {

using namespace std::chrono_literals;

// Prazos absolutos guardados como contagem do relógio; zero = sem prazo.
Duracao restante(const std::atomic<Relogio::rep>& prazo) {
  auto p = prazo.load();
  if (p == 0) return SemPrazo;
  auto resta = Instante(Relogio::duration(p)) - Relogio::now();
  return resta > Duracao::zero() ? resta : Duracao::zero();
}

class TransporteWS final : public Transporte {
public:
  explicit TransporteWS(std::unique_ptr<ConexaoWS> ws) : ws_(std::move(ws)) {}
  ~TransporteWS() override {
    if (ws_->NaLinha()) {
      // Solto pela própria linha de E/S, que não pode esperar por si mesma: outra tarefa
      // fecha e solta a conexão.
      std::thread([ws = std::move(ws_)] {}).detach();
      return;
    }
    ws_->FecharJa();
  }

  Resultado<std::size_t> Ler(std::span<std::uint8_t> destino) override {
    // Só uma leitura por vez (o aperto de mão do fluxo): o resto da mensagem fica aqui.
    while (pos_ >= atual_.size()) {
      auto prazo = restante(prazoLeitura_);
      if (prazo == Duracao::zero()) return Erro("tempo esgotado na leitura", TipoErro::Tempo);
      auto m = ws_->Ler({}, prazo);
      if (!m) return m.erro();
      if (!m->binaria) continue; // o túnel só carrega mensagens binárias
      atual_ = std::move(m->dados);
      pos_ = 0;
    }
    std::size_t n = std::min(destino.size(), atual_.size() - pos_);
    std::memcpy(destino.data(), atual_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  bool Entregar(AoReceber aoReceber, AoCair aoCair) override {
    // O que sobrou da última mensagem lida vem antes das próximas.
    std::string resto = atual_.substr(std::min(pos_, atual_.size()));
    atual_.clear();
    pos_ = 0;
    ws_->Entregar(std::move(resto), std::move(aoReceber), std::move(aoCair));
    return true;
  }

  // As partes de uma chamada saem numa só mensagem binária, escrita pela linha de E/S: quem
  // escreve não espera o envio.
  Erro EscreverPartes(retomavel::Partes partes) override {
    auto prazo = restante(prazoEscrita_);
    if (prazo == Duracao::zero()) return Erro("tempo esgotado na escrita", TipoErro::Tempo);
    std::string mensagem;
    std::size_t total = 0;
    for (auto p : partes) total += p.size();
    mensagem.reserve(total);
    for (auto p : partes) mensagem.append(reinterpret_cast<const char*>(p.data()), p.size());
    return ws_->EscreverNaFila(std::move(mensagem), true, prazo);
  }

  void Fechar() override { ws_->FecharJa(); }
  // O fechamento do WebSocket sai depois das mensagens na fila.
  void Encerrar() override { ws_->Fechar(1000, ""); }
  void PrazoLeitura(Instante p) override { prazoLeitura_ = p.time_since_epoch().count(); }
  void PrazoEscrita(Instante p) override { prazoEscrita_ = p.time_since_epoch().count(); }

private:
  std::unique_ptr<ConexaoWS> ws_;
  std::string atual_;
  std::size_t pos_ = 0;
  std::atomic<Relogio::rep> prazoLeitura_{0}, prazoEscrita_{0};
};

std::string escapar(const std::string& s) {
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
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

} // namespace

std::shared_ptr<Transporte> transporteWS(std::unique_ptr<ConexaoWS> ws) {
  return std::make_shared<TransporteWS>(std::move(ws));
}

std::string urlTunel(const std::string& servidor, const std::string& sessao, std::int64_t canal,
                     const std::string& lado) {
  std::string base = servidor;
  if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/ws") == 0) base.resize(base.size() - 3);
  return fmt::format("{}/tunel?sessao={}&canal={}&lado={}", base, escapar(sessao), canal,
                     escapar(lado));
}

Resultado<std::shared_ptr<Transporte>> dialTunel(const Config& cfg, const std::string& sessao,
                                                 std::int64_t canal, const std::string& lado) {
  auto url = urlTunel(cfg.Atual().servidor, sessao, canal, lado);
  auto ws = ConexaoWS::Discar(clienteHTTP(Duracao::zero()), url, 25s);
  if (!ws) return ws.erro();
  (*ws)->DefinirLimite(LimiteMensagemTunel);
  auto t = transporteWS(std::move(*ws));
  simularQueda(t);
  return t;
}

void manterFluxo(const std::shared_ptr<retomavel::Fluxo>& f, std::int64_t canal,
                 const std::string& lado, const FuncaoDiscar& discar) {
  for (;;) {
    Duracao espera = 300ms;
    for (;;) {
      if (f->Encerrado()) return;
      auto t = discar();
      if (t && !f->Conectar(*t)) break;
      if (f->Encerrado()) return;
      std::this_thread::sleep_for(espera);
      espera = std::min<Duracao>(espera * 2, 2s);
    }
    // Caiu avisa a perda do transporte ou o fim do fluxo; o prazo só reconfere o fim.
    while (!f->Caiu().esperar(1s) && !f->Encerrado()) {
    }
    if (f->Encerrado()) return;
    logf("tunel {} ({}) caiu: reconectando", canal, lado);
  }
}

std::optional<Duracao> atrasoDeQueda(const char* valor, std::int64_t relogioNs) {
  if (!valor) return std::nullopt;
  std::int64_t n = 0;
  auto fim = valor + std::strlen(valor);
  auto [p, ec] = std::from_chars(valor, fim, n);
  if (ec != std::errc() || p != fim || n < 1 || n > 1'000'000'000) return std::nullopt;
  return 500ms + std::chrono::milliseconds(relogioNs % (n * 1000));
}

void simularQueda(const std::shared_ptr<Transporte>& t) {
  auto agora = std::chrono::system_clock::now().time_since_epoch();
  auto d = atrasoDeQueda(std::getenv("TAVREL_TESTE_QUEDA"),
                         std::chrono::duration_cast<std::chrono::nanoseconds>(agora).count());
  if (!d) return;
  // Só uma referência fraca: o temporizador não prende o transporte depois de descartado.
  std::thread([fraco = std::weak_ptr<Transporte>(t), d = *d] {
    std::this_thread::sleep_for(d);
    if (auto t = fraco.lock()) {
      logf("TESTE: derrubando o tunel depois de {}", curta(d));
      t->Fechar();
    }
  }).detach();
}

} // namespace tavrel::agente

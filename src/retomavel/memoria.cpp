/*
 * Simulates a connected pair of transports inside one process, with faults that can be switched on
 * while it runs. Both ends share one link object, whose single mutex and condition variable guard
 * two independent byte queues, one per direction. A write splits its bytes into timed pieces and
 * blocks while the queue is full; a read takes the pieces that are due and frees that space. Every
 * state change that could unblock a waiter notifies all of them, and each waiter then checks its
 * conditions again from the top.
 */
#include "retomavel/memoria.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "retomavel/erros.hpp"

namespace tavrel::retomavel {

namespace {

Erro erroDerrubada() { return Erro("conexao derrubada"); }

struct Pedaco {
  std::vector<std::uint8_t> dados;
  std::size_t lidos = 0;
  Instante pronto;
};

// Um sentido da ligação: os bytes que um lado enviou e o outro ainda não leu.
struct Sentido {
  std::deque<Pedaco> fila;
  std::size_t emTransito = 0;
  std::uint64_t enviados = 0, lidos = 0;
  // Absolute position in enviados at which the link drops, not a count of remaining bytes.
  std::optional<std::uint64_t> quedaEm;
  bool travado = false;
  std::size_t fatia = 0;
  Duracao atraso{};
};

struct Ponta {
  bool fechada = false;
  Instante prazoLer, prazoEscrever;
  std::mutex escrita; // uma escrita inteira por vez
};

// Espera uma notificação, no máximo até o instante dado (zero: sem limite).
void esperarAte(std::condition_variable &cv, std::unique_lock<std::mutex> &trava, Instante ate) {
  if (ate == Instante{})
    cv.wait(trava);
  else
    cv.wait_until(trava, ate);
}

} // namespace

struct TransporteMemoria::Ligacao {
  explicit Ligacao(std::size_t cap) : capacidade(cap) {}
  const std::size_t capacidade;
  std::mutex mu;
  std::condition_variable cv;
  bool caida = false;
  Sentido sentido[2]; // sentido[i]: o que o lado i envia
  Ponta ponta[2];
};

ParMemoria criarParMemoria(std::size_t capacidade) {
  auto l = std::make_shared<TransporteMemoria::Ligacao>(std::max<std::size_t>(capacidade, 1));
  return {std::make_shared<TransporteMemoria>(l, 0), std::make_shared<TransporteMemoria>(l, 1)};
}

TransporteMemoria::TransporteMemoria(std::shared_ptr<Ligacao> ligacao, int lado)
    : l_(std::move(ligacao)), lado_(lado) {}

Erro TransporteMemoria::EscreverPartes(Partes partes) {
  auto &eu = l_->ponta[lado_];
  // Held for the whole call, because waiting for space releases mu and another writer could
  // otherwise slip its bytes into the middle of this write. It is taken before mu.
  std::lock_guard umaPorVez(eu.escrita);
  std::unique_lock trava(l_->mu);
  // Uma ponta fechada não lê mais nada de quem escreve: depois de Fechar, os bytes de origem
  // podem já ser de outra pessoa (o fluxo reaproveita o pendente).
  if (eu.fechada)
    return erroFechado();
  // Transporte de teste: juntar as partes numa cópia não pesa.
  std::vector<std::uint8_t> junto;
  for (auto p : partes)
    junto.insert(junto.end(), p.begin(), p.end());
  std::span<const std::uint8_t> dados = junto;
  auto &s = l_->sentido[lado_];
  std::size_t feito = 0;
  while (feito < dados.size()) {
    if (eu.fechada)
      return erroFechado();
    if (l_->caida)
      return erroDerrubada();
    if (l_->ponta[1 - lado_].fechada) {
      // Como no TCP antes do reset: a escrita passa e os bytes se perdem; quem percebe o
      // fechamento é a leitura (fim do fluxo), depois de ler o que já tinha chegado.
      s.enviados += dados.size() - feito;
      return {};
    }
    // The drop happens when a write still has bytes left at the limit. With 100 sent and
    // DerrubarApos(50), an 80-byte write queues 50 and then fails, while a 50-byte write succeeds
    // and the next non-empty one fails.
    if (s.quedaEm && s.enviados >= *s.quedaEm) {
      l_->caida = true;
      l_->cv.notify_all();
      return erroDerrubada();
    }
    std::size_t livre = l_->capacidade - std::min(l_->capacidade, s.emTransito);
    if (livre == 0) {
      if (eu.prazoEscrever != Instante{} && Relogio::now() >= eu.prazoEscrever)
        return erroPrazo();
      // The wait releases mu, so closing, a drop or a new deadline may have happened meanwhile;
      // continue tests them all again.
      esperarAte(l_->cv, trava, eu.prazoEscrever);
      continue;
    }
    std::size_t m = std::min(livre, dados.size() - feito);
    if (s.quedaEm)
      m = static_cast<std::size_t>(std::min<std::uint64_t>(m, *s.quedaEm - s.enviados));
    Pedaco p;
    p.dados.assign(dados.begin() + feito, dados.begin() + feito + m);
    p.pronto = Relogio::now() + s.atraso;
    s.fila.push_back(std::move(p));
    s.emTransito += m;
    s.enviados += m;
    feito += m;
    l_->cv.notify_all();
  }
  return {};
}

Resultado<std::size_t> TransporteMemoria::Ler(std::span<std::uint8_t> destino) {
  if (destino.empty())
    return std::size_t{0};
  auto &eu = l_->ponta[lado_];
  auto &s = l_->sentido[1 - lado_];
  std::unique_lock trava(l_->mu);
  for (;;) {
    // Tested before the queue, so an end that closed itself cannot read even bytes that had
    // already arrived.
    if (eu.fechada)
      return erroFechado();
    auto agora = Relogio::now();
    bool pronto = !s.travado && !s.fila.empty() && s.fila.front().pronto <= agora;
    // Ready data wins over the drop and end-of-stream tests below, which lets the reader drain
    // what was queued before the failure.
    if (pronto) {
      std::size_t max = s.fatia ? std::min(s.fatia, destino.size()) : destino.size();
      std::size_t n = 0;
      // One read can span pieces. With queued pieces of 3 and 5 bytes and room for 4, it takes 3
      // and then 1, leaving the second piece with lidos at 1 and 4 bytes in transit.
      while (n < max && !s.fila.empty() && s.fila.front().pronto <= agora) {
        auto &p = s.fila.front();
        std::size_t m = std::min(max - n, p.dados.size() - p.lidos);
        std::memcpy(destino.data() + n, p.dados.data() + p.lidos, m);
        p.lidos += m;
        n += m;
        if (p.lidos == p.dados.size())
          s.fila.pop_front();
      }
      s.emTransito -= n;
      s.lidos += n;
      l_->cv.notify_all();
      return n;
    }
    // Held data counts as nothing for a dropped link, which then fails at once. The end-of-stream
    // test looks at the queue itself, so after the peer closes, held bytes still delay the end
    // until they are released and read.
    bool semNada = s.fila.empty() || s.travado;
    if (l_->caida && semNada)
      return erroDerrubada();
    if (l_->ponta[1 - lado_].fechada && s.fila.empty())
      return erroFim();
    if (eu.prazoLer != Instante{} && agora >= eu.prazoLer)
      return erroPrazo();
    // Sleeps until the earlier of the deadline and the front piece's due time: with 6 s and 2 s
    // left, it wakes after 2 s.
    Instante ate = eu.prazoLer;
    if (!semNada && (ate == Instante{} || s.fila.front().pronto < ate))
      ate = s.fila.front().pronto;
    esperarAte(l_->cv, trava, ate);
  }
}

void TransporteMemoria::Fechar() {
  std::lock_guard trava(l_->mu);
  l_->ponta[lado_].fechada = true;
  l_->cv.notify_all();
}

void TransporteMemoria::PrazoLeitura(Instante prazo) {
  std::lock_guard trava(l_->mu);
  l_->ponta[lado_].prazoLer = prazo;
  // Wakes a blocked reader so that it picks up the new deadline instead of sleeping until the old
  // one.
  l_->cv.notify_all();
}

void TransporteMemoria::PrazoEscrita(Instante prazo) {
  std::lock_guard trava(l_->mu);
  l_->ponta[lado_].prazoEscrever = prazo;
  l_->cv.notify_all();
}

void TransporteMemoria::Derrubar() {
  std::lock_guard trava(l_->mu);
  l_->caida = true;
  for (auto &s : l_->sentido) {
    // Emptying both queues is what makes the loss immediate; the drop set off by DerrubarApos
    // leaves them readable.
    s.fila.clear();
    s.emTransito = 0;
  }
  l_->cv.notify_all();
}

void TransporteMemoria::DerrubarApos(std::uint64_t n) {
  std::lock_guard trava(l_->mu);
  auto &s = l_->sentido[lado_];
  s.quedaEm = s.enviados + n;
}

void TransporteMemoria::Travar(bool travado) {
  std::lock_guard trava(l_->mu);
  l_->sentido[lado_].travado = travado;
  l_->cv.notify_all();
}

void TransporteMemoria::Fatiar(std::size_t max) {
  std::lock_guard trava(l_->mu);
  l_->sentido[lado_].fatia = max;
}

// Affects only pieces queued from now on. Since Ler looks only at the front piece, a later piece
// with a shorter delay never overtakes an earlier one.
void TransporteMemoria::Atrasar(Duracao atraso) {
  std::lock_guard trava(l_->mu);
  l_->sentido[lado_].atraso = atraso;
}

std::uint64_t TransporteMemoria::Enviados() const {
  std::lock_guard trava(l_->mu);
  return l_->sentido[lado_].enviados;
}

std::uint64_t TransporteMemoria::Lidos() const {
  std::lock_guard trava(l_->mu);
  // Reads are counted in the direction they came from, hence the other end's index.
  return l_->sentido[1 - lado_].lidos;
}

} // namespace tavrel::retomavel

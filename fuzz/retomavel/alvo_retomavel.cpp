// Alvo de fuzzing (libFuzzer) da leitura de quadros do fluxo retomável. Depois de um aperto de
// mão válido, os bytes do par chegam em pedaços do tamanho dado pelo segundo byte; o primeiro
// escolhe o modo: par = entregues na linha do transporte, ímpar = lidos pela tarefa leitora.
// O fluxo não pode travar nem estourar, e no fim o que ele entrega cabe no que chegou.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "retomavel/fluxo.hpp"
#include "retomavel/quadro.hpp"

using namespace tavrel;
using namespace tavrel::retomavel;
using namespace std::chrono_literals;

namespace {

class TransporteFuzz final : public Transporte {
public:
  TransporteFuzz(const std::uint8_t *d, std::size_t n, std::size_t pedaco, bool entrega)
      : d_(d), n_(n), pedaco_(pedaco), entrega_(entrega) {}

  // O aperto do par vem primeiro; depois, no modo da tarefa leitora, os bytes da entrada.
  Resultado<std::size_t> Ler(std::span<std::uint8_t> destino) override {
    std::lock_guard t(mu_);
    if (apertoPos_ < aperto_.size()) {
      std::size_t k = std::min(destino.size(), aperto_.size() - apertoPos_);
      std::copy_n(aperto_.data() + apertoPos_, k, destino.data());
      apertoPos_ += k;
      return k;
    }
    if (fechado_ || pos_ >= n_)
      return erroFim();
    std::size_t k = std::min({destino.size(), n_ - pos_, pedaco_});
    std::copy_n(d_ + pos_, k, destino.data());
    pos_ += k;
    return k;
  }
  bool Entregar(AoReceber r, AoCair c) override {
    if (!entrega_)
      return false;
    receber_ = std::move(r);
    cair_ = std::move(c);
    return true;
  }
  // Na "linha de E/S" (a do fuzzer): entrega a entrada toda e depois a queda.
  void entregarTudo() {
    for (std::size_t p = 0; p < n_; p += pedaco_)
      receber_(std::span(d_ + p, std::min(pedaco_, n_ - p)));
    cair_(erroFim());
  }
  Erro EscreverPartes(Partes) override { return {}; }
  void Fechar() override {
    std::lock_guard t(mu_);
    fechado_ = true;
  }
  void PrazoLeitura(Instante) override {}
  void PrazoEscrita(Instante) override {}

private:
  std::mutex mu_;
  const std::uint8_t *d_;
  std::size_t n_, pedaco_, pos_ = 0;
  bool entrega_, fechado_ = false;
  Bytes aperto_ = montarQuadro(quadroAperto, u64(0));
  std::size_t apertoPos_ = 0;
  AoReceber receber_;
  AoCair cair_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  if (n < 2)
    return 0;
  const bool entrega = d[0] % 2 == 0;
  auto t = std::make_shared<TransporteFuzz>(d + 2, n - 2, std::size_t(d[1]) + 1, entrega);
  Tempos tempos;
  tempos.tique = 1h; // só os quadros da entrada movem o fluxo
  auto f = Fluxo::Novo(1h, tempos);
  if (f->Conectar(t))
    std::abort();
  if (entrega)
    t->entregarTudo();
  // A entrada acaba em queda do transporte (ou em fim do fluxo, por um quadro de fim).
  if (!f->Caiu().esperar(10s))
    std::abort();
  if (f->Recebidos() > n)
    std::abort();
  return 0;
}

// Alvo de fuzzing (libFuzzer) do atendimento de uma conexão USB/IP: ServirComRegistro inteiro
// (lista, importação e o motor de pedidos sobre um aparelho em memória). O primeiro byte liga o
// registro de transferências (bit 1); o segundo dá o tamanho dos pedaços em que o fluxo chega.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "comum/sincronia.hpp"
#include "usbip/servidor.hpp"

using namespace tavrel;
using namespace tavrel::usbip;

namespace {

// Plays the peer of the connection: reads consume the fuzz input in order, writes are accepted
// whole and discarded, and the end of the input is reported as erroFim.
class ConexaoMemoria : public Conexao {
public:
  ConexaoMemoria(const std::uint8_t *d, std::size_t n, std::size_t pedaco)
      : d_(d), n_(n), pedaco_(pedaco) {}
  Resultado<std::size_t> Read(std::span<std::uint8_t> destino) override {
    if (pos_ >= n_)
      return erroFim();
    // With 10 bytes left, pieces of 4 and a large destination, successive reads return 4, 4 and 2.
    std::size_t k = std::min({destino.size(), n_ - pos_, pedaco_});
    std::copy_n(d_ + pos_, k, destino.data());
    pos_ += k;
    return k;
  }
  Resultado<std::size_t> Write(std::span<const std::uint8_t> d) override { return d.size(); }
  Erro Close() override { return {}; }

private:
  const std::uint8_t *d_;
  std::size_t n_, pos_ = 0, pedaco_;
};

// Pendente que conclui na hora, ou (IN no endpoint 1) só quando cancelada.
class PendenteMemoria : public Pendente {
public:
  // The cap keeps a huge length taken from the input from becoming a huge allocation.
  PendenteMemoria(std::size_t tamanho, bool espera) : dados_(std::min<std::size_t>(tamanho, 4096)) {
    pronta_ = !espera;
    for (std::size_t i = 0; i < dados_.size(); ++i)
      dados_[i] = std::uint8_t(i);
  }
  void Cancelar() override {
    std::function<void()> f;
    {
      std::lock_guard t(mu_);
      if (pronta_)
        return;
      pronta_ = true;
      status_ = usbdk::UsbdCancelado;
      // The callback is moved out under the lock but runs after it is released, because it may
      // call Esperar, which takes the same mutex. pronta_ makes a second Cancelar do nothing.
      f = std::move(f_);
    }
    if (f)
      f();
  }
  Conclusao Esperar() override {
    std::lock_guard t(mu_);
    // Does not block, even while the transfer is pending. Half the buffer is reported as
    // transferred, so 4096 bytes give 2048 and the server meets short transfers.
    return {dados_, dados_.size() / 2, status_};
  }
  void AoConcluir(std::function<void()> f) override {
    {
      std::lock_guard t(mu_);
      // Testing and storing under one lock keeps a cancellation from slipping in between and
      // losing the callback. If already complete, the callback runs at once in the caller.
      if (!pronta_) {
        f_ = std::move(f);
        return;
      }
    }
    f();
  }

private:
  std::mutex mu_;
  bool pronta_;
  std::uint32_t status_ = 0;
  std::vector<std::uint8_t> dados_;
  std::function<void()> f_;
};

// The endpoint number picks the outcome, so the input itself can reach submission errors, failed
// resets and transfers left pending.
class AparelhoMemoria : public Aparelho {
public:
  Resultado<std::shared_ptr<Pendente>> Enviar(TipoTransferencia tipo, std::uint8_t ep, bool in,
                                              std::span<const std::uint8_t> dados,
                                              std::size_t tamanho) override {
    if (ep == 0x02)
      return Erro("aparelho sendo devolvido ao Windows");
    // Only a bulk IN on 0x81 stays pending until cancelled; the other accepted transfers are
    // complete from construction.
    bool espera = in && ep == 0x81 && tipo == TipoTransferencia::Bulk;
    return std::shared_ptr<Pendente>(
        std::make_shared<PendenteMemoria>(std::max(tamanho, dados.size()), espera));
  }
  Erro ResetPipe(std::uint8_t ep) override {
    return ep == 0x81 ? Erro() : Erro("UsbDk_ResetPipe: falhou");
  }
  Erro SetAltsetting(int i, int) override {
    return i == 0 ? Erro() : Erro("UsbDk_SetAltsetting: falhou");
  }
};

// Agenda mínima, sem Asio, para todas as entradas: o motor responde nela, em ordem, num fio só.
class AgendaFio : public Agenda {
public:
  void aCada(Duracao, std::function<bool()>) override {} // o motor não usa
  void postar(std::function<void()> f) override { fila_.adicionar(std::move(f)); }
  bool nela() const override { return fila_.nela(); }

private:
  FilaDeTarefas fila_;
};

const std::vector<std::uint8_t> dispositivo = {18,   1,    0,    2, 0xFF, 0, 0, 64, 0x09,
                                               0x12, 0x02, 0x7A, 0, 1,    1, 2, 3,  1};
const std::vector<std::uint8_t> configuracao = {9, 2,    39, 0, 1, 1, 0, 0x80, 50,   9, 4, 0, 0,
                                                3, 0xFF, 0,  0, 0, 7, 5, 0x01, 2,    0, 2, 0, 7,
                                                5, 0x81, 2,  0, 2, 0, 7, 5,    0x83, 1, 0, 4, 1};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  if (n < 2)
    return 0;
  std::size_t pedaco = std::size_t(d[1]) + 1;
  ConexaoMemoria c(d + 2, n - 2, pedaco);
  AparelhoMemoria ap;
  Registro reg;
  Exportado exp{"1-1", 3, dispositivo, configuracao};
  static AgendaFio agenda;
  ServirComRegistro(c, agenda, ap, d[0] & 2 ? &reg : nullptr, exp);
  if (d[0] & 2)
    reg.Texto();
  return 0;
}

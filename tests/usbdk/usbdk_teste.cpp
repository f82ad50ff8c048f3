/*
 * Exercises USB capture on simulated devices, on a hand-made device whose transfers ignore
 * cancellation, and on the native backend. Transfers are submitted with Enviar and awaited with
 * Esperar, which yields the status, the byte count and the data area. Parar ends a capture: it
 * cancels what is pending, waits for it up to a limit, and from then on Enviar is refused. The
 * switch to the simulated backend lives outside the devices, so the test that turns it on turns it
 * off again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "usbdk/assincrona.hpp"
#include "usbdk/simulado.hpp"
#include "usbdk/usbdk_linux.hpp"

namespace tavrel::usbdk {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// An unknown ID records a test failure but still returns a blank Info, so the caller keeps
// running.
Info infoDe(const std::string &id) {
  for (auto &i : simulado::Catalogo())
    if (i.IDWindows() == id)
      return i;
  ADD_FAILURE() << "sem " << id;
  return {};
}

std::shared_ptr<Aparelho> capturar(const std::string &id) {
  auto ap = simulado::backendSimulado().Iniciar(infoDe(id));
  EXPECT_TRUE(ap) << ap.erro().texto();
  return *ap;
}

// In a control transfer these 8 bytes come first in the buffer, so callers ask for 8 plus the
// reply length: 8 + 18 = 26 for the device descriptor.
Bytes setup(std::uint8_t tipo, std::uint8_t pedido, std::uint16_t valor, std::uint16_t indice,
            std::uint16_t comprimento) {
  auto p = pacoteSetup(tipo, pedido, valor, indice, comprimento);
  return Bytes(p.begin(), p.end());
}

// For a control read, in is true and dados still carries the setup packet; for the other reads
// dados is empty and only tamanho counts.
Conclusao enviarEEsperar(Aparelho &ap, TipoTransferencia tipo, std::uint8_t ep, bool in,
                         const Bytes &dados, std::size_t tamanho) {
  auto t = ap.Enviar(tipo, ep, in, dados, tamanho);
  EXPECT_TRUE(t) << t.erro().texto();
  return (*t)->Esperar();
}

TEST(Captura, IdsDoCatalogoEDoRegistroBruto) {
  auto lista = simulado::Catalogo();
  ASSERT_EQ(lista.size(), 3u);
  EXPECT_EQ(lista[0].IDWindows(), simulado::IdSerial);
  EXPECT_EQ(lista[1].IDWindows(), simulado::IdLaco);
  EXPECT_EQ(lista[2].IDWindows(), simulado::IdTeclado);
  EXPECT_EQ(lista[1].Descritor.IDVendor, 0x1209);
  EXPECT_EQ(lista[1].Descritor.IDProduct, 0x7A02);
  EXPECT_EQ(lista[1].Velocidade, VelocidadeAlta);

  // The 16-bit fields of the raw descriptor are little-endian: 0x34, 0x12 becomes vendor 0x1234,
  // and 0x01, 0x02 becomes BcdDevice 0x0201.
  Info i = montarInfo(
      "USB\\VID_1234&PID_5678", "5&1A2B3C&0&2", 2, 3,
      {18, 1, 0x10, 0x02, 0xFF, 1, 2, 64, 0x34, 0x12, 0x78, 0x56, 0x01, 0x02, 4, 5, 6, 1});
  EXPECT_EQ(i.IDWindows(), "USB\\VID_1234&PID_5678\\5&1A2B3C&0&2");
  // The id area holds two-byte characters, low byte first, hence 'U' followed by 0. The instance
  // part starts at byte 400, after room for 200 characters of device ID.
  EXPECT_EQ(i.id[0], 'U');
  EXPECT_EQ(i.id[1], 0);
  EXPECT_EQ(i.id[400], '5');
  EXPECT_EQ(i.Descritor.BcdUSB, 0x0210);
  EXPECT_EQ(i.Descritor.IDVendor, 0x1234);
  EXPECT_EQ(i.Descritor.IDProduct, 0x5678);
  EXPECT_EQ(i.Descritor.BcdDevice, 0x0201);
  EXPECT_EQ(i.Descritor.SerialNumber, 6);
  EXPECT_EQ(i.Descritor.NumConfigurations, 1);
}

TEST(Captura, EscolhaDoBackendSimulado) {
  usarSimulado(true);
  auto lista = Listar();
  ASSERT_TRUE(lista);
  ASSERT_EQ(lista->size(), 3u);
  auto cfg = DescritorConfiguracao(0, (*lista)[1]);
  ASSERT_TRUE(cfg);
  // Bytes 2 and 3 of a configuration descriptor hold its total length, low byte first. Matching it
  // proves that the interfaces and endpoints came along, not just the header.
  EXPECT_EQ(cfg->size(), std::size_t((*cfg)[2] | (*cfg)[3] << 8));
  EXPECT_FALSE(DescritorConfiguracao(1, (*lista)[1]));
  usarSimulado(false);
}

TEST(Captura, ControleDescritoresEStall) {
  auto ap = capturar(simulado::IdTeclado);
  auto c =
      enviarEEsperar(*ap, TipoTransferencia::Controle, 0, true, setup(0x80, 6, 0x0100, 0, 18), 26);
  EXPECT_EQ(c.status, UsbdSucesso);
  // The count covers only the reply, 18 bytes, while dados keeps the whole 26-byte area with the
  // setup packet in front. That is why the descriptor is compared from offset 8.
  EXPECT_EQ(c.n, 18u);
  ASSERT_EQ(c.dados.size(), 26u);
  auto info = infoDe(simulado::IdTeclado);
  EXPECT_EQ(Bytes(c.dados.begin() + 8, c.dados.end()), Bytes(info.Bruto.begin(), info.Bruto.end()));
  // Descritor de relatório HID pela interface.
  c = enviarEEsperar(*ap, TipoTransferencia::Controle, 0, true, setup(0x81, 6, 0x2200, 0, 200),
                     208);
  // 200 bytes were requested and 63 came back: n is the real length of the reply, not the size
  // asked for.
  EXPECT_EQ(c.n, 63u);
  // Pedido desconhecido: stall.
  c = enviarEEsperar(*ap, TipoTransferencia::Controle, 0, true, setup(0xC0, 0x77, 0, 0, 4), 12);
  EXPECT_EQ(c.status, UsbdStallPid);
  // O teclado manda relatórios periódicos pela interrupção.
  c = enviarEEsperar(*ap, TipoTransferencia::Interrupcao, 0x81, true, {}, 8);
  EXPECT_EQ(c.status, UsbdSucesso);
  EXPECT_EQ(c.n, 8u);
  // An Erro tests true when it holds an error, so EXPECT_FALSE here means that the stop succeeded.
  EXPECT_FALSE(ap->Parar());
}

TEST(Captura, SerialDevolveOQueRecebeEBufferInteiro) {
  auto ap = capturar(simulado::IdSerial);
  // The read is queued before anything is written, so it stays pending until the device echoes the
  // 13 bytes. It can only be awaited after the write below, or the test would block.
  auto in = ap->Enviar(TipoTransferencia::Bulk, 0x81, true, {}, 512);
  ASSERT_TRUE(in);
  Bytes ola = {'o', 'l', 'a', ' ', 't', 'e', 'c', 'n', 'i', 'c', 'o', '!', '\n'};
  auto out = enviarEEsperar(*ap, TipoTransferencia::Bulk, 0x02, false, ola, ola.size());
  EXPECT_EQ(out.n, 13u);
  auto c = (*in)->Esperar();
  EXPECT_EQ(c.status, UsbdSucesso);
  EXPECT_EQ(c.n, 13u);
  ASSERT_EQ(c.dados.size(), 512u); // cópia da área inteira, com a contagem real
  EXPECT_EQ(Bytes(c.dados.begin(), c.dados.begin() + 13), ola);
  (*in)->Cancelar(); // depois de Esperar: nada
  // Tamanho 0: área vazia.
  c = enviarEEsperar(*ap, TipoTransferencia::Bulk, 0x02, false, {}, 0);
  EXPECT_TRUE(c.dados.empty());
  EXPECT_EQ(c.status, UsbdSucesso);
  // The test still holds the finished read through in, so the pending count must depend on
  // completion and not on the object being destroyed.
  EXPECT_EQ(ap->QuantasPendentes(), 0u);
  EXPECT_FALSE(ap->Parar());
}

TEST(Captura, CancelarEDesplugar) {
  auto ap = capturar(simulado::IdLaco);
  // Nothing has been sent to this device, so both reads stay pending: the first is ended by
  // cancelling, the second by unplugging.
  auto t1 = ap->Enviar(TipoTransferencia::Bulk, 0x81, true, {}, 64);
  auto t2 = ap->Enviar(TipoTransferencia::Bulk, 0x81, true, {}, 64);
  ASSERT_TRUE(t1 && t2);
  // A promise accepts one value, and a second set_value throws. Cancelling twice therefore also
  // checks that the completion callback runs once.
  std::promise<void> avisou;
  (*t1)->AoConcluir([&] { avisou.set_value(); });
  (*t1)->Cancelar();
  (*t1)->Cancelar();
  EXPECT_EQ(avisou.get_future().wait_for(1s), std::future_status::ready);
  EXPECT_EQ((*t1)->Esperar().status, UsbdCancelado);
  simulado::controle(*ap)->Desplugar();
  EXPECT_EQ((*t2)->Esperar().status, UsbdAparelhoSumiu);
  // After unplugging, Enviar still accepts the transfer and the failure arrives in its status.
  // After Parar it is Enviar itself that returns the error.
  EXPECT_EQ(enviarEEsperar(*ap, TipoTransferencia::Bulk, 0x01, false, {1}, 1).status,
            UsbdAparelhoSumiu);
  EXPECT_FALSE(ap->Parar());
}

TEST(Captura, PararComMuitasEmAndamento) {
  auto ap = capturar(simulado::IdLaco);
  simulado::controle(*ap)->DefinirLatencia(2ms);
  std::vector<std::thread> esperas;
  std::atomic<int> canceladas{0};
  for (int i = 0; i < 64; ++i) {
    auto t = ap->Enviar(TipoTransferencia::Bulk, 0x81, true, {}, 512);
    ASSERT_TRUE(t);
    // Each thread keeps its own shared pointer, so the transfer outlives the loop iteration that
    // created it.
    esperas.emplace_back([t = *t, &canceladas] {
      if (t->Esperar().status == UsbdCancelado)
        ++canceladas;
    });
  }
  EXPECT_EQ(ap->QuantasPendentes(), 64u);
  auto antes = std::chrono::steady_clock::now();
  EXPECT_FALSE(ap->Parar());
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 1s);
  EXPECT_EQ(ap->QuantasPendentes(), 0u);
  // An empty pending set does not mean the waiting threads have already woken and counted, so they
  // are joined before canceladas is read.
  for (auto &t : esperas)
    t.join();
  EXPECT_EQ(canceladas, 64);
  auto depois = ap->Enviar(TipoTransferencia::Bulk, 0x01, false, Bytes{1}, 1);
  ASSERT_FALSE(depois);
  EXPECT_EQ(depois.erro().texto(), "aparelho sendo devolvido ao Windows");
  EXPECT_EQ(ap->QuantasPendentes(), 0u); // nada ficou alocado
  EXPECT_FALSE(ap->Parar());             // a segunda não faz nada
}

// Aparelho cujas transferências ignoram o cancelamento, para medir a espera do Parar.
class AparelhoTeimoso : public Aparelho {
public:
  AparelhoTeimoso() : Aparelho(Info{}) {}
  Erro ResetPipe(std::uint8_t) override { return {}; }
  Erro SetAltsetting(int, int) override { return {}; }
  Erro ResetDevice() override { return {}; }
  // Counts the real stops, to show that a second Parar does not repeat the work.
  std::atomic<int> paradas{0};

  class T : public TransferenciaAssincrona {
  public:
    using TransferenciaAssincrona::TransferenciaAssincrona;

  protected:
    // The request is dropped, so the transfer stays pending until concluir is called on it by
    // hand.
    void cancelarNoBackend() override {}
  };

protected:
  // The transfer receives a shared pointer to its device, so the device must itself be owned by
  // one; shared_from_this throws otherwise.
  Resultado<std::shared_ptr<Transferencia>> preparar(TipoTransferencia tipo, std::uint8_t ep,
                                                     bool in, std::span<const std::uint8_t> d,
                                                     std::size_t n) override {
    return std::shared_ptr<Transferencia>(
        std::make_shared<T>(shared_from_this(), tipo, ep, in, d, n));
  }
  // Reports success without starting anything, so no completion ever comes from the backend.
  Erro submeter(Transferencia &, bool) override { return {}; }
  Erro pararCaptura() override {
    ++paradas;
    return {};
  }
};

TEST(Captura, PararEsperaNoMaximoCincoSegundos) {
  auto ap = std::make_shared<AparelhoTeimoso>();
  auto antes = std::chrono::steady_clock::now();
  // With nothing pending there is nothing to wait for, and the stop comes back at once.
  EXPECT_FALSE(ap->Parar());
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 100ms);
  EXPECT_EQ(ap->paradas, 1);

  auto ap2 = std::make_shared<AparelhoTeimoso>();
  auto t = ap2->Enviar(TipoTransferencia::Bulk, 0x81, true, {}, 8);
  ASSERT_TRUE(t);
  antes = std::chrono::steady_clock::now();
  // The one transfer never finishes, so Parar gives up after 5 s, stops the capture all the same
  // and reports no error.
  EXPECT_FALSE(ap2->Parar());
  auto demorou = std::chrono::steady_clock::now() - antes;
  EXPECT_GE(demorou, 5s);
  EXPECT_LT(demorou, 6s);
  EXPECT_EQ(ap2->paradas, 1);
  EXPECT_FALSE(ap2->Parar());
  EXPECT_EQ(ap2->paradas, 1);
  // Concluída depois, ainda sai do conjunto normalmente.
  static_cast<TransferenciaAssincrona &>(**t).concluir(0, UsbdCancelado);
  EXPECT_EQ((*t)->Esperar().status, UsbdCancelado);
  EXPECT_EQ(ap2->QuantasPendentes(), 0u);
}

#ifndef _WIN32
TEST(Captura, EstadosDaLibusb) {
  // COMPLETED, ERROR, TIMED_OUT, CANCELLED, STALL, NO_DEVICE, OVERFLOW
  std::pair<int, std::uint32_t> tabela[] = {
      {0, UsbdSucesso},  {1, UsbdErroTransacao}, {2, UsbdErroTransacao}, {3, UsbdCancelado},
      {4, UsbdStallPid}, {5, UsbdAparelhoSumiu}, {6, UsbdBabble}};
  // Codes 0 to 6 are the whole libusb status enumeration. A plain error and a timeout share one
  // USBD status, so they cannot be told apart afterwards.
  for (auto [libusb, usbd] : tabela)
    EXPECT_EQ(statusDeLibusb(libusb), usbd) << libusb;
}
#endif

TEST(Captura, BackendNativoNaoQuebraSemAparelhos) {
  // Nesta máquina pode não haver USB nenhum: a lista vem vazia ou com erro, nunca uma queda.
  auto lista = backendNativo().Listar();
#ifdef _WIN32
  // O Wine não tem o UsbDk: a falha tem de dizer isso, não passar em silêncio.
  if (!lista)
    GTEST_SKIP() << "sem a biblioteca de captura no Wine: " << lista.erro().texto();
#endif
  // Either outcome passes, but a list must hold well-formed IDs and an error must carry text.
  // Calling rfind with position 0 is a prefix test, as it looks only at the start.
  if (lista) {
    for (auto &i : *lista)
      EXPECT_EQ(i.DeviceID.rfind("USB\\VID_", 0), 0u) << i.DeviceID;
  } else {
    EXPECT_FALSE(lista.erro().texto().empty());
  }
}

} // namespace
} // namespace tavrel::usbdk

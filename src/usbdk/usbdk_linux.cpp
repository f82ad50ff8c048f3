// Backend nativo do Linux sobre a libusb-1.0: o driver do kernel é desligado das interfaces
// ao capturar e religado ao devolver.
#include <libusb.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "comum/fio.hpp"
#include "usbdk/assincrona.hpp"
#include "usbdk/usbdk_linux.hpp"

namespace tavrel::usbdk {

namespace {

std::string textoLibusb(int r) { return libusb_strerror(static_cast<libusb_error>(r)); }

std::uint64_t velocidadeDe(int v) {
  switch (v) {
  case LIBUSB_SPEED_LOW:
    return VelocidadeBaixa;
  case LIBUSB_SPEED_FULL:
    return VelocidadeTotal;
  case LIBUSB_SPEED_HIGH:
    return VelocidadeAlta;
  case LIBUSB_SPEED_SUPER:
  case LIBUSB_SPEED_SUPER_PLUS:
    return VelocidadeSuper;
  default:
    return VelocidadeDesconhecida;
  }
}

// Contexto único da libusb, com uma tarefa de eventos que roda enquanto houver aparelho
// capturado.
class ContextoLibusb {
public:
  libusb_context *ctx() { return ctx_; }
  bool abrir() {
    std::lock_guard trava(mu_);
    // A failed libusb_init is tried again on the next call. Once it succeeds ctx_ no longer
    // changes, which lets ctx() read it without the lock after a successful abrir.
    if (!ctx_ && libusb_init(&ctx_) != 0)
      ctx_ = nullptr;
    return ctx_ != nullptr;
  }
  void capturou() {
    // Locals are destroyed in reverse order, so declaring this one before trava is what puts the
    // join after the unlock.
    std::jthread velha; // uma tarefa já parada, esperada fora da trava
    std::lock_guard trava(mu_);
    if (capturados_++ == 0) {
      velha = std::move(eventos_);
      eventos_ = std::jthread(noFio([this](std::stop_token parar) {
        while (!parar.stop_requested()) {
          // The 100 ms timeout bounds how long the loop takes to notice a stop request when no USB
          // event arrives.
          timeval tv{0, 100000};
          libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        }
      }));
    }
  }
  void devolveu() {
    std::jthread fim;
    std::lock_guard trava(mu_);
    if (--capturados_ != 0)
      return;
    eventos_.request_stop();
    // A última devolução pode vir da própria tarefa de eventos (o último dono da
    // transferência solto na chamada de volta): ela não espera por si mesma, fica parada em
    // eventos_ e quem a espera é a próxima captura ou o fim do processo.
    if (eventos_.get_id() != std::this_thread::get_id())
      fim = std::move(eventos_);
  }

private:
  std::mutex mu_;
  libusb_context *ctx_ = nullptr;
  int capturados_ = 0;
  std::jthread eventos_;
};

ContextoLibusb &contexto() {
  static ContextoLibusb c;
  return c;
}

// Caminho de portas como o Linux o escreve: 1-1.4.
std::string caminhoPortas(libusb_device *d) {
  // With no port numbers, or a negative result, the loop is skipped and the text is just the bus
  // and the dash, as in 1-.
  std::uint8_t portas[8];
  int n = libusb_get_port_numbers(d, portas, 8);
  std::string s = std::to_string(libusb_get_bus_number(d)) + "-";
  for (int i = 0; i < n; ++i)
    s += (i ? "." : "") + std::to_string(portas[i]);
  return s;
}

// Número de série quando o aparelho o tem e pode ser aberto; senão o caminho de portas.
std::string instanciaDe(libusb_device *d, const libusb_device_descriptor &desc) {
  if (desc.iSerialNumber) {
    libusb_device_handle *h = nullptr;
    if (libusb_open(d, &h) == 0) {
      // The text holds at most 127 characters plus its terminator, so it fits in the 199 units of
      // the id record and achar can compare it unshortened.
      unsigned char buf[128];
      int n = libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, buf, sizeof buf);
      libusb_close(h);
      if (n > 0)
        return std::string(reinterpret_cast<char *>(buf), std::size_t(n));
    }
  }
  return caminhoPortas(d);
}

class AparelhoLibusb;

// A transfer carried out by libusb, which gets the object's bare address as user_data. From
// submeter until concluida the object owns itself through mantida, so it survives even if the
// caller drops its last reference while libusb still has that address.
class TransferenciaLibusb : public TransferenciaAssincrona {
public:
  TransferenciaLibusb(std::shared_ptr<Aparelho> ap, TipoTransferencia tipo, std::uint8_t endpoint,
                      bool in, std::span<const std::uint8_t> dados, std::size_t tamanho)
      : TransferenciaAssincrona(std::move(ap), tipo, endpoint, in, dados, tamanho),
        t_(libusb_alloc_transfer(0)) {}
  // A estrutura da libusb vive até aqui, para que um cancelamento tardio seja inofensivo.
  ~TransferenciaLibusb() override { libusb_free_transfer(t_); }
  libusb_transfer *t() { return t_; }
  std::shared_ptr<TransferenciaLibusb> mantida; // segura o objeto enquanto a libusb o usa

protected:
  void cancelarNoBackend() override { libusb_cancel_transfer(t_); }

private:
  libusb_transfer *t_;
};

void LIBUSB_CALL concluida(libusb_transfer *lt) {
  auto *t = static_cast<TransferenciaLibusb *>(lt->user_data);
  // Breaks the self-reference but keeps the object alive until concluir returns; dropping it
  // earlier could destroy t in the middle of the call.
  auto fica = std::move(t->mantida);
  // actual_length is signed, and the max keeps a negative value from turning into a huge unsigned
  // count. For a control transfer it counts the data stage alone, without the 8 setup bytes.
  t->concluir(std::uint64_t(std::max(lt->actual_length, 0)), statusDeLibusb(lt->status));
}

// A device captured through libusb. It owns the open handle, the claimed interfaces and the list
// of interfaces whose kernel driver was detached. h_ also marks whether the device is still held:
// devolver sets it to null, so after pararCaptura the destructor does not give the device back a
// second time.
class AparelhoLibusb : public Aparelho {
public:
  AparelhoLibusb(const Info &info, libusb_device_handle *h, std::vector<int> interfaces,
                 std::vector<int> religar)
      : Aparelho(info), h_(h), interfaces_(std::move(interfaces)), religar_(std::move(religar)) {
    contexto().capturou();
  }
  ~AparelhoLibusb() override {
    if (h_)
      devolver();
  }

  Erro ResetPipe(std::uint8_t endpoint) override {
    // libusb returns 0 or a negative code, so nonzero is a failure. The prefix is the UsbDk
    // function name, so the error starts the same way as in the Windows backend.
    if (int r = libusb_clear_halt(h_, endpoint))
      return Erro("UsbDk_ResetPipe: " + textoLibusb(r));
    return {};
  }
  Erro SetAltsetting(int interface, int alternativa) override {
    if (int r = libusb_set_interface_alt_setting(h_, interface, alternativa))
      return Erro("UsbDk_SetAltsetting: " + textoLibusb(r));
    return {};
  }
  Erro ResetDevice() override {
    if (int r = libusb_reset_device(h_))
      return Erro("UsbDk_ResetDevice: " + textoLibusb(r));
    return {};
  }

protected:
  Resultado<std::shared_ptr<Transferencia>> preparar(TipoTransferencia tipo, std::uint8_t endpoint,
                                                     bool in, std::span<const std::uint8_t> dados,
                                                     std::size_t tamanho) override {
    auto t = std::make_shared<TransferenciaLibusb>(shared_from_this(), tipo, endpoint, in, dados,
                                                   tamanho);
    if (!t->t())
      return Erro("transferencia recusada pelo UsbDk: sem memoria");
    auto &a = t->area();
    auto *buf = a.data();
    int tam = static_cast<int>(a.size());
    switch (tipo) {
    case TipoTransferencia::Controle:
      // Timeout 0 means no limit: the transfer ends by completing, failing or being cancelled.
      // This helper targets endpoint 0 by itself, so the endpoint argument is not used here.
      libusb_fill_control_transfer(t->t(), h_, buf, concluida, t.get(), 0);
      // A libusb toma o comprimento do setup; o buffer já vem com setup + estágio de dados.
      t->t()->length = tam;
      break;
    case TipoTransferencia::Bulk:
      libusb_fill_bulk_transfer(t->t(), h_, endpoint, buf, tam, concluida, t.get(), 0);
      break;
    default: // interrupção: Enviar não deixa passar outro tipo
      libusb_fill_interrupt_transfer(t->t(), h_, endpoint, buf, tam, concluida, t.get(), 0);
    }
    return std::shared_ptr<Transferencia>(t);
  }

  Erro submeter(Transferencia &base, bool) override {
    auto &t = static_cast<TransferenciaLibusb &>(base);
    // Set before the submission because the callback can run on the event thread before
    // libusb_submit_transfer returns; set afterwards, it could leave the object holding itself for
    // good.
    t.mantida = std::static_pointer_cast<TransferenciaLibusb>(t.shared_from_this());
    if (int r = libusb_submit_transfer(t.t())) {
      // No callback follows a refused submission, so the self-reference has to be broken here.
      t.mantida.reset();
      return Erro("transferencia recusada pelo UsbDk: " + textoLibusb(r));
    }
    return {};
  }

  Erro pararCaptura() override {
    devolver();
    return {};
  }

private:
  // Interfaces are released first because the kernel driver cannot bind to one that is still
  // claimed. The handle is closed while this device still counts as captured, and devolveu comes
  // last because it may stop the event thread.
  void devolver() {
    for (int i : interfaces_)
      libusb_release_interface(h_, i);
    for (int i : religar_)
      libusb_attach_kernel_driver(h_, i);
    libusb_close(h_);
    h_ = nullptr;
    contexto().devolveu();
  }

  libusb_device_handle *h_;
  std::vector<int> interfaces_, religar_;
};

class BackendLibusb : public Backend {
public:
  bool Disponivel() override { return contexto().abrir(); }

  Resultado<std::vector<Info>> Listar() override {
    if (!contexto().abrir())
      return Erro("UsbDk nao esta instalado neste PC");
    libusb_device **lista = nullptr;
    ssize_t n = libusb_get_device_list(contexto().ctx(), &lista);
    if (n < 0)
      return Erro("UsbDk_GetDevicesList: " + textoLibusb(int(n)));
    std::vector<Info> v;
    for (ssize_t i = 0; i < n; ++i) {
      libusb_device_descriptor d;
      if (libusb_get_device_descriptor(lista[i], &d) != 0)
        continue;
      if (d.bDeviceClass == LIBUSB_CLASS_HUB)
        continue; // hubs não se compartilham
      std::array<std::uint8_t, 18> bruto;
      static_assert(sizeof d == 18);
      std::memcpy(bruto.data(), &d, 18);
      // A libusb entrega os campos de 16 bits na ordem da máquina; o bruto é little-endian.
      for (auto [o, v16] :
           {std::pair{2, d.bcdUSB}, {8, d.idVendor}, {10, d.idProduct}, {12, d.bcdDevice}}) {
        // For idVendor 0x1234, bytes 8 and 9 become 34 and 12 in hexadecimal whatever the
        // machine's byte order, which is how decodificar reads them.
        bruto[o] = std::uint8_t(v16);
        bruto[o + 1] = std::uint8_t(v16 >> 8);
      }
      std::string devId = fmt::format("USB\\VID_{:04X}&PID_{:04X}", d.idVendor, d.idProduct);
      // Porta receives just the last port on the path: a device at 1-1.4 gets 4, so the number
      // does not identify a device by itself.
      v.push_back(montarInfo(devId, instanciaDe(lista[i], d), libusb_get_port_number(lista[i]),
                             velocidadeDe(libusb_get_device_speed(lista[i])), bruto));
    }
    libusb_free_device_list(lista, 1);
    return v;
  }

  Resultado<std::vector<std::uint8_t>> DescritorConfiguracao(std::uint64_t indice,
                                                             const Info &info) override {
    auto d = achar(info);
    if (!d)
      return Erro("UsbDk_GetConfigurationDescriptor: " + d.erro().texto());
    libusb_device_handle *h = nullptr;
    int r = libusb_open(*d, &h);
    std::vector<std::uint8_t> desc;
    if (r == 0) {
      // O cabeçalho diz o tamanho total; depois vem a configuração inteira.
      std::uint8_t cab[9];
      r = libusb_get_descriptor(h, LIBUSB_DT_CONFIG, std::uint8_t(indice), cab, sizeof cab);
      // Bytes 2 and 3 hold the total length, so four bytes are the least needed: 29 00 in
      // hexadecimal asks for 41 bytes. The second read may return fewer, and the vector is then
      // cut to the number received. A shorter header is returned as it came.
      if (r >= 4) {
        desc.resize(le16(cab + 2));
        r = libusb_get_descriptor(h, LIBUSB_DT_CONFIG, std::uint8_t(indice), desc.data(),
                                  int(desc.size()));
        if (r >= 0)
          desc.resize(std::size_t(r));
      } else if (r >= 0) {
        desc.assign(cab, cab + r);
      }
      libusb_close(h);
    }
    libusb_unref_device(*d);
    if (r < 0)
      return Erro("UsbDk_GetConfigurationDescriptor: " + textoLibusb(r));
    return desc;
  }

  Resultado<std::shared_ptr<Aparelho>> Iniciar(const Info &info) override {
    const std::string falha = "o UsbDk nao conseguiu pegar o aparelho (desplugue e plugue de "
                              "novo; se continuar, reinicie o PC): ";
    auto d = achar(info);
    if (!d)
      return Erro(falha + d.erro().texto());
    libusb_device_handle *h = nullptr;
    int r = libusb_open(*d, &h);
    libusb_config_descriptor *cfg = nullptr;
    if (r == 0)
      r = libusb_get_active_config_descriptor(*d, &cfg);
    // The open handle keeps its own reference to the device, so the one obtained from achar can be
    // dropped here on success and on failure alike.
    libusb_unref_device(*d);
    if (r != 0) {
      if (h)
        libusb_close(h);
      return Erro(falha + textoLibusb(r));
    }
    std::vector<int> interfaces, religar;
    // Stops at the first failure. A driver is recorded as soon as it is detached, before the
    // claim: if both interfaces had drivers and claiming interface 1 fails, interfaces holds 0
    // while religar holds 0 and 1, and the undo below reattaches both.
    for (int i = 0; i < cfg->bNumInterfaces && r == 0; ++i) {
      if (libusb_kernel_driver_active(h, i) == 1) {
        r = libusb_detach_kernel_driver(h, i);
        if (r == 0)
          religar.push_back(i);
      }
      if (r == 0)
        r = libusb_claim_interface(h, i);
      if (r == 0)
        interfaces.push_back(i);
    }
    libusb_free_config_descriptor(cfg);
    if (r != 0) {
      for (int i : interfaces)
        libusb_release_interface(h, i);
      for (int i : religar)
        libusb_attach_kernel_driver(h, i);
      libusb_close(h);
      return Erro(falha + textoLibusb(r));
    }
    return std::shared_ptr<Aparelho>(
        std::make_shared<AparelhoLibusb>(info, h, std::move(interfaces), std::move(religar)));
  }

private:
  // Acha de novo o aparelho pelo id do Windows (com referência a devolver).
  Resultado<libusb_device *> achar(const Info &info) {
    if (!contexto().abrir())
      return Erro("UsbDk nao esta instalado neste PC");
    libusb_device **lista = nullptr;
    ssize_t n = libusb_get_device_list(contexto().ctx(), &lista);
    if (n < 0)
      return Erro(textoLibusb(int(n)));
    libusb_device *achado = nullptr;
    for (ssize_t i = 0; i < n && !achado; ++i) {
      libusb_device_descriptor d;
      if (libusb_get_device_descriptor(lista[i], &d) != 0)
        continue;
      std::string devId = fmt::format("USB\\VID_{:04X}&PID_{:04X}", d.idVendor, d.idProduct);
      // Without a serial number the match depends on the port path, so a device moved to another
      // port is not found with its old Info.
      if (devId == info.DeviceID && instanciaDe(lista[i], d) == info.InstanceID)
        achado = libusb_ref_device(lista[i]);
    }
    libusb_free_device_list(lista, 1);
    if (!achado)
      return Erro("aparelho nao encontrado");
    return achado;
  }
};

} // namespace

std::uint32_t statusDeLibusb(int estado) {
  switch (estado) {
  case LIBUSB_TRANSFER_COMPLETED:
    return UsbdSucesso;
  case LIBUSB_TRANSFER_STALL:
    return UsbdStallPid;
  case LIBUSB_TRANSFER_CANCELLED:
    return UsbdCancelado;
  case LIBUSB_TRANSFER_OVERFLOW:
    return UsbdBabble;
  case LIBUSB_TRANSFER_NO_DEVICE:
    return UsbdAparelhoSumiu;
  // Takes LIBUSB_TRANSFER_ERROR, LIBUSB_TRANSFER_TIMED_OUT and any unknown value.
  default:
    return UsbdErroTransacao;
  }
}

Backend &backendNativo() {
  static BackendLibusb b;
  return b;
}

} // namespace tavrel::usbdk

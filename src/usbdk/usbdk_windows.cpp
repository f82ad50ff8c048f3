// Backend do Windows: UsbDkHelper.dll carregada em tempo de execução, funções procuradas pelo
// nome, registros crus de 800, 848 e 808 bytes, e cada transferência num só bloco LocalAlloc
// com o pedido de 72 bytes, o OVERLAPPED e a área de dados.
#include "comum/utf16.hpp"
#include "usbdk/biblioteca_windows.hpp"
#include "usbdk/usbdk.hpp"

#include <cstring>
#include <string>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace tavrel::usbdk {

namespace {

// Sizes of the raw records. In the 848 bytes, the id takes 0 to 799, the port is at 808, the speed
// at 816 and the 18-byte descriptor at 824. The 808 bytes are the 800-byte id followed by the
// 8-byte configuration index.
constexpr std::size_t TamanhoInfoBruta = 848;
constexpr std::size_t TamanhoPedidoConfig = 808;
constexpr std::size_t TamanhoPedido = 72;
constexpr std::size_t TamanhoOverlapped = 32;
constexpr std::size_t Folga = 16;
// Both checks hold in a 64-bit build only; in 32 bits the smaller pointers shrink OVERLAPPED and
// the build stops here instead of producing a wrong layout.
static_assert(sizeof(OVERLAPPED) == TamanhoOverlapped);
static_assert(offsetof(OVERLAPPED, hEvent) == 24);

// Pedido de transferência do UsbDk: nove campos de 64 bits.
struct PedidoBruto {
  std::uint64_t Endpoint;
  std::uint64_t Buffer;
  std::uint64_t TamanhoBuffer;
  std::uint64_t Tipo;
  std::uint64_t QtdPacotesIso;
  std::uint64_t PacotesIso;
  std::uint64_t BytesTransferred;
  std::uint64_t UsbdStatus;
  std::uint64_t ResultadosIso;
};
static_assert(sizeof(PedidoBruto) == TamanhoPedido);

// Texto do Windows para um erro de sistema, sem a quebra de linha final.
std::string mensagem(DWORD codigo) {
  wchar_t *buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, codigo, 0, reinterpret_cast<wchar_t *>(&buf), 0, nullptr);
  std::wstring w = n ? std::wstring(buf, n) : L"erro " + std::to_wstring(codigo);
  if (buf)
    LocalFree(buf);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' '))
    w.pop_back();
  return utf8(w);
}

// Must come straight after the failed call: another system call on the same thread can replace the
// value GetLastError returns.
Erro erroSistema(const std::string &prefixo) { return Erro(prefixo + mensagem(GetLastError())); }

// Caminho fixado uma vez: Program Files de 64 bits, ou o padrão quando não se obtém.
const std::wstring &caminhoDLL() {
  static const std::wstring caminho = [] {
    std::wstring base;
    PWSTR p = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &p)) && p)
      base = p;
    CoTaskMemFree(p);
    if (base.empty())
      base = L"C:\\Program Files";
    return base + L"\\UsbDk Runtime Library" + L"\\UsbDkHelper.dll";
  }();
  return caminho;
}

// As funções da biblioteca instalada, ou nullptr enquanto ela não carrega.
const FuncoesUsbDk *usbdk() {
  static BibliotecaUsbDk b(caminhoDLL());
  return b.funcoes();
}

Erro naoInstalado() { return Erro("UsbDk nao esta instalado neste PC"); }

// O tipo de transferência na numeração do UsbDk.
std::uint64_t tipoUsbDk(TipoTransferencia t) {
  switch (t) {
  case TipoTransferencia::Controle:
    return 0;
  case TipoTransferencia::Bulk:
    return 1;
  case TipoTransferencia::Interrupcao:
    return 2;
  default: // isócrono: Enviar não deixa chegar aqui
    return 3;
  }
}

class AparelhoWindows;

// A transfer whose request, OVERLAPPED and data area share one block of memory. memoria_ tells
// whether that block is alive: alocar creates it, liberar clears it under mu_, and Cancelar and
// AoConcluir test it first. pedido_ and ov_ point into the block and are not reset, so they must
// not be used once memoria_ is null.
class TransferenciaWindows : public Transferencia {
public:
  TransferenciaWindows(std::shared_ptr<Aparelho> ap, HANDLE sistema)
      : Transferencia(std::move(ap)), sistema_(sistema) {}
  ~TransferenciaWindows() override { liberar(); }

  // Passos 1 a 5 da submissão.
  Erro alocar(TipoTransferencia tipo, std::uint8_t endpoint, std::span<const std::uint8_t> dados,
              std::size_t tamanho) {
    // The area has to fit both the bytes sent and the bytes expected. With 8 bytes of dados and a
    // tamanho of 26 it has 26 bytes, starting at offset 104 (72 + 32), in a block of 146.
    std::size_t tam = std::max(tamanho, dados.size());
    memoria_ = LocalAlloc(LPTR, TamanhoPedido + TamanhoOverlapped + tam + Folga);
    if (!memoria_)
      return erroSistema("");
    // Manual reset: the event stays set after completion, so the registered wait and Esperar both
    // see it; with auto reset the first of them would consume it.
    evento_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!evento_) {
      // The error is read before LocalFree, which could replace it.
      Erro e = erroSistema("");
      LocalFree(memoria_);
      memoria_ = nullptr;
      return e;
    }
    auto *bloco = static_cast<std::uint8_t *>(memoria_);
    pedido_ = reinterpret_cast<PedidoBruto *>(bloco);
    ov_ = reinterpret_cast<OVERLAPPED *>(bloco + TamanhoPedido);
    ov_->hEvent = evento_;
    dados_ = std::span<std::uint8_t>(bloco + TamanhoPedido + TamanhoOverlapped, tam);
    if (!dados.empty())
      std::memcpy(dados_.data(), dados.data(), dados.size());
    pedido_->Endpoint = endpoint;
    pedido_->Buffer = reinterpret_cast<std::uintptr_t>(dados_.data());
    pedido_->TamanhoBuffer = tam;
    pedido_->Tipo = tipoUsbDk(tipo);
    return {};
  }

  Conclusao Esperar() override {
    WaitForSingleObject(evento_, INFINITE);
    DWORD n = 0;
    GetOverlappedResult(sistema_, ov_, &n, TRUE);
    Conclusao c;
    // The count and the state come from the request, not from n, and everything is copied before
    // liberar frees the block that holds it.
    c.n = pedido_->BytesTransferred;
    c.status = static_cast<std::uint32_t>(pedido_->UsbdStatus);
    c.dados.assign(dados_.begin(), dados_.end());
    liberar();
    return c;
  }

  void Cancelar() override {
    // With mu_ held, liberar cannot free the block between the test and CancelIoEx; after the
    // release this call does nothing.
    std::lock_guard trava(mu_);
    if (memoria_)
      CancelIoEx(sistema_, ov_);
  }

  // Aviso de conclusão pelo pool de threads do Windows, sem bloquear ninguém.
  void AoConcluir(std::function<void()> f) override {
    std::lock_guard trava(mu_);
    aoConcluir_ = std::move(f);
    // If the event is already set the wait fires right away, so registering late loses nothing.
    // WT_EXECUTEONLYONCE is needed because the manual-reset event stays set and would fire the
    // wait again and again. Once memoria_ is null there is no event left to watch, and f runs
    // inside this call.
    if (!memoria_ || !RegisterWaitForSingleObject(&espera_, evento_, &TransferenciaWindows::avisar,
                                                  this, INFINITE, WT_EXECUTEONLYONCE)) {
      espera_ = nullptr;
      auto g = std::move(aoConcluir_);
      if (g)
        g();
    }
  }

  HANDLE evento() const { return evento_; }
  PedidoBruto *pedido() { return pedido_; }
  OVERLAPPED *ov() { return ov_; }

protected:
  void liberar() override {
    {
      std::lock_guard trava(mu_);
      if (memoria_) {
        // Espera o aviso em curso terminar antes de fechar o evento.
        if (espera_)
          UnregisterWaitEx(espera_, INVALID_HANDLE_VALUE);
        espera_ = nullptr;
        CloseHandle(evento_);
        LocalFree(memoria_);
        memoria_ = nullptr;
        dados_ = {};
      }
    }
    // Called after mu_ is released, so this function does not hold the transfer's lock while
    // retirar takes muPend_.
    sairDoConjunto();
  }

private:
  // Gets the transfer as a bare pointer, which stays valid because liberar waits for a running
  // callback. For the same reason f must not release the transfer: it would be waiting for itself.
  static void CALLBACK avisar(void *contexto, BOOLEAN) {
    auto *t = static_cast<TransferenciaWindows *>(contexto);
    std::function<void()> f = std::move(t->aoConcluir_);
    if (f)
      f();
  }

  HANDLE sistema_;
  std::mutex mu_; // memoria_ e dados_ contra cancelamento e liberação simultâneos
  HLOCAL memoria_ = nullptr;
  PedidoBruto *pedido_ = nullptr;
  OVERLAPPED *ov_ = nullptr;
  std::span<std::uint8_t> dados_;
  HANDLE evento_ = nullptr;
  HANDLE espera_ = nullptr;
  std::function<void()> aoConcluir_;
};

// A device captured by UsbDk, with two handles: handle_ is passed to the library's functions,
// while sistema_ is the one the Windows calls on overlapped operations take, such as
// GetOverlappedResult and CancelIoEx. Methods that call the library fetch its function table each
// time and return an error when there is none.
class AparelhoWindows : public Aparelho {
public:
  AparelhoWindows(const Info &info, HANDLE handle, HANDLE sistema)
      : Aparelho(info), handle_(handle), sistema_(sistema) {}

  Erro ResetPipe(std::uint8_t endpoint) override {
    const auto *f = usbdk();
    if (!f)
      return naoInstalado();
    if (!f->ResetPipe(Palavra(handle_), endpoint))
      return erroSistema("UsbDk_ResetPipe: ");
    return {};
  }
  Erro SetAltsetting(int numInterface, int alternativa) override {
    const auto *f = usbdk();
    if (!f)
      return naoInstalado();
    if (!f->SetAltsetting(Palavra(handle_), Palavra(numInterface), Palavra(alternativa)))
      return erroSistema("UsbDk_SetAltsetting: ");
    return {};
  }
  Erro ResetDevice() override {
    const auto *f = usbdk();
    if (!f)
      return naoInstalado();
    if (!f->ResetDevice(Palavra(handle_)))
      return erroSistema("UsbDk_ResetDevice: ");
    return {};
  }

protected:
  Resultado<std::shared_ptr<Transferencia>> preparar(TipoTransferencia tipo, std::uint8_t endpoint,
                                                     bool, std::span<const std::uint8_t> dados,
                                                     std::size_t tamanho) override {
    auto t = std::make_shared<TransferenciaWindows>(shared_from_this(), sistema_);
    if (Erro e = t->alocar(tipo, endpoint, dados, tamanho))
      return e;
    return std::shared_ptr<Transferencia>(t);
  }

  Erro submeter(Transferencia &base, bool in) override {
    auto &t = static_cast<TransferenciaWindows &>(base);
    const auto *u = usbdk();
    if (!u)
      return naoInstalado();
    F3 f = in ? u->ReadPipe : u->WritePipe;
    Palavra r = f(Palavra(handle_), Palavra(t.pedido()), Palavra(t.ov()));
    // 1 means already finished and 2 means accepted and still running, in which case the event is
    // set when it ends. Any other value is a refusal, after which Enviar releases the transfer.
    if (r == 1) { // concluída na hora: Esperar não pode bloquear
      SetEvent(t.evento());
      return {};
    }
    if (r == 2)
      return {};
    return erroSistema("transferencia recusada pelo UsbDk: ");
  }

  Erro pararCaptura() override {
    const auto *f = usbdk();
    if (!f)
      return naoInstalado();
    if (!f->StopRedirect(Palavra(handle_)))
      return erroSistema("UsbDk_StopRedirect: ");
    return {};
  }

private:
  HANDLE handle_;
  HANDLE sistema_;
};

std::string textoUtf16(const std::uint8_t *p, std::size_t unidades) {
  std::wstring w;
  // Stops at the first zero or after the given number of units, so a field without a terminator
  // does not run into the next one. Bytes are joined low first: 41 00 in hexadecimal gives A.
  for (std::size_t i = 0; i < unidades; ++i) {
    wchar_t c = wchar_t(p[2 * i] | p[2 * i + 1] << 8);
    if (c == 0)
      break;
    w.push_back(c);
  }
  return utf8(w);
}

class BackendWindows : public Backend {
public:
  bool Disponivel() override { return usbdk() != nullptr; }

  Resultado<std::vector<Info>> Listar() override {
    const auto *f = usbdk();
    if (!f)
      return naoInstalado();
    void *lista = nullptr;
    ULONG quantos = 0;
    if (!f->GetDevicesList(Palavra(&lista), Palavra(&quantos)))
      return erroSistema("UsbDk_GetDevicesList: ");
    std::vector<Info> v;
    const auto *b = static_cast<const std::uint8_t *>(lista);
    for (ULONG i = 0; i < quantos; ++i, b += TamanhoInfoBruta) {
      Info info;
      // The id is kept byte for byte, not rebuilt from the texts, because Iniciar and
      // DescritorConfiguracao hand it back to UsbDk.
      std::memcpy(info.id.data(), b, TamanhoId);
      info.DeviceID = textoUtf16(b, 200);
      info.InstanceID = textoUtf16(b + 400, 200);
      std::memcpy(&info.Porta, b + 808, 8);
      std::memcpy(&info.Velocidade, b + 816, 8);
      std::memcpy(info.Bruto.data(), b + 824, 18);
      info.Descritor = decodificar(info.Bruto);
      v.push_back(std::move(info));
    }
    f->ReleaseDevicesList(Palavra(lista));
    return v;
  }

  Resultado<std::vector<std::uint8_t>> DescritorConfiguracao(std::uint64_t indice,
                                                             const Info &info) override {
    const auto *f = usbdk();
    if (!f)
      return naoInstalado();
    std::uint8_t pedido[TamanhoPedidoConfig] = {};
    std::memcpy(pedido, info.id.data(), TamanhoId);
    std::memcpy(pedido + TamanhoId, &indice, 8);
    void *desc = nullptr;
    ULONG tam = 0;
    if (!f->GetConfigurationDescriptor(Palavra(pedido), Palavra(&desc), Palavra(&tam)))
      return erroSistema("UsbDk_GetConfigurationDescriptor: ");
    const auto *p = static_cast<const std::uint8_t *>(desc);
    // Copied because the buffer belongs to the library and is gone after the release on the next
    // line.
    std::vector<std::uint8_t> copia(p, p + tam);
    f->ReleaseConfigurationDescriptor(Palavra(desc));
    return copia;
  }

  Resultado<std::shared_ptr<Aparelho>> Iniciar(const Info &info) override {
    const auto *f = usbdk();
    if (!f)
      return naoInstalado();
    // info is const and the library receives the address as a plain word, so it is given a local
    // copy to work on.
    IdDispositivo id = info.id;
    Palavra h = f->StartRedirect(Palavra(id.data()));
    if (h == 0 || HANDLE(h) == INVALID_HANDLE_VALUE)
      return erroSistema("o UsbDk nao conseguiu pegar o aparelho (desplugue e plugue de novo; se "
                         "continuar, reinicie o PC): ");
    HANDLE sistema = HANDLE(f->GetRedirectorSystemHandle(h));
    return std::shared_ptr<Aparelho>(std::make_shared<AparelhoWindows>(info, HANDLE(h), sistema));
  }
};

} // namespace

Backend &backendNativo() {
  static BackendWindows b;
  return b;
}

} // namespace tavrel::usbdk

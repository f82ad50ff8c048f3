/*
 * Loads the library on demand and publishes its function table through an atomic pointer once
 * every lookup has succeeded. From then on callers get that pointer without taking the lock.
 */
#include "usbdk/biblioteca_windows.hpp"

#include <type_traits>

namespace tavrel::usbdk {

const FuncoesUsbDk *BibliotecaUsbDk::funcoes() {
  if (const auto *f = pronta_.load(std::memory_order_acquire))
    return f;
  std::lock_guard trava(mu_);
  // Another thread may have finished loading while this one waited for mu_.
  if (const auto *f = pronta_.load(std::memory_order_acquire))
    return f;
  HMODULE m = LoadLibraryW(caminho_.c_str());
  if (!m)
    return nullptr;
  bool completa = true;
  auto achar = [&](auto &campo, const char *nome) {
    campo = reinterpret_cast<std::remove_reference_t<decltype(campo)>>(
        reinterpret_cast<void *>(GetProcAddress(m, nome)));
    // One missing name leaves completa false, even if later lookups succeed.
    completa = completa && campo != nullptr;
  };
  achar(f_.GetDevicesList, "UsbDk_GetDevicesList");
  achar(f_.ReleaseDevicesList, "UsbDk_ReleaseDevicesList");
  achar(f_.GetConfigurationDescriptor, "UsbDk_GetConfigurationDescriptor");
  achar(f_.ReleaseConfigurationDescriptor, "UsbDk_ReleaseConfigurationDescriptor");
  achar(f_.StartRedirect, "UsbDk_StartRedirect");
  achar(f_.StopRedirect, "UsbDk_StopRedirect");
  achar(f_.GetRedirectorSystemHandle, "UsbDk_GetRedirectorSystemHandle");
  achar(f_.ReadPipe, "UsbDk_ReadPipe");
  achar(f_.WritePipe, "UsbDk_WritePipe");
  achar(f_.ResetPipe, "UsbDk_ResetPipe");
  achar(f_.SetAltsetting, "UsbDk_SetAltsetting");
  achar(f_.ResetDevice, "UsbDk_ResetDevice");
  if (!completa) { // outra versão da biblioteca: não serve, e a próxima vez tenta de novo
    FreeLibrary(m);
    return nullptr;
  }
  // This release store pairs with the acquire loads above: a thread that sees the pointer also
  // sees the filled f_.
  pronta_.store(&f_, std::memory_order_release);
  return &f_;
}

} // namespace tavrel::usbdk

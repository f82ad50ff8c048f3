// UsbDkHelper.dll de mentira para o teste da carga: as funções que o backend procura, com
// uma lista de aparelhos vazia; as outras só falham.
#include <cstdint>

#include <windows.h>

using Palavra = std::uintptr_t;

// The digit is the number of word-sized parameters. It has to match what the caller passes,
// because on 32-bit x86 a WINAPI function removes its own arguments from the stack.
#define FALHA1(nome)                                                                               \
  extern "C" __declspec(dllexport) Palavra WINAPI nome(Palavra) { return 0; }
#define FALHA2(nome)                                                                               \
  extern "C" __declspec(dllexport) Palavra WINAPI nome(Palavra, Palavra) { return 0; }
#define FALHA3(nome)                                                                               \
  extern "C" __declspec(dllexport) Palavra WINAPI nome(Palavra, Palavra, Palavra) { return 0; }

// Both arguments are output addresses carried as integers. Writing null and 0 through them lets a
// caller that preset other values see that the call went through.
extern "C" __declspec(dllexport) Palavra WINAPI
    UsbDk_GetDevicesList(Palavra lista, Palavra quantos) {
  *reinterpret_cast<void **>(lista) = nullptr;
  *reinterpret_cast<ULONG *>(quantos) = 0;
  return 1;
}
// Succeeds with nothing to free, since the list handed out is null.
extern "C" __declspec(dllexport) Palavra WINAPI UsbDk_ReleaseDevicesList(Palavra) { return 1; }
FALHA3(UsbDk_GetConfigurationDescriptor)
FALHA1(UsbDk_ReleaseConfigurationDescriptor)
FALHA1(UsbDk_StartRedirect)
FALHA1(UsbDk_StopRedirect)
FALHA1(UsbDk_GetRedirectorSystemHandle)
FALHA3(UsbDk_ReadPipe)
FALHA3(UsbDk_WritePipe)
FALHA2(UsbDk_ResetPipe)
FALHA3(UsbDk_SetAltsetting)
FALHA1(UsbDk_ResetDevice)

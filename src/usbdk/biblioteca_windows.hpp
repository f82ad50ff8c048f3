// UsbDkHelper.dll carregada sob demanda, com as funções que o backend usa. Enquanto não
// carrega, cada pedido tenta de novo: o usuário pode instalar o driver com o programa aberto.
// Depois de carregada, fica até o fim do processo.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <windows.h>

namespace tavrel::usbdk {

// As funções da biblioteca recebem e devolvem palavras de 64 bits.
using Palavra = std::uintptr_t;
using F1 = Palavra(WINAPI *)(Palavra);
using F2 = Palavra(WINAPI *)(Palavra, Palavra);
using F3 = Palavra(WINAPI *)(Palavra, Palavra, Palavra);

struct FuncoesUsbDk {
  F2 GetDevicesList;
  F1 ReleaseDevicesList;
  F3 GetConfigurationDescriptor;
  F1 ReleaseConfigurationDescriptor;
  F1 StartRedirect;
  F1 StopRedirect;
  F1 GetRedirectorSystemHandle;
  F3 ReadPipe;
  F3 WritePipe;
  F2 ResetPipe;
  F3 SetAltsetting;
  F1 ResetDevice;
};

class BibliotecaUsbDk {
public:
  explicit BibliotecaUsbDk(std::wstring caminho) : caminho_(std::move(caminho)) {}
  BibliotecaUsbDk(const BibliotecaUsbDk &) = delete;
  BibliotecaUsbDk &operator=(const BibliotecaUsbDk &) = delete;

  // As funções; nullptr enquanto a biblioteca não carrega ou lhe falta uma delas.
  const FuncoesUsbDk *funcoes();

private:
  const std::wstring caminho_;
  std::mutex mu_;
  std::atomic<const FuncoesUsbDk *> pronta_{nullptr};
  FuncoesUsbDk f_{};
};

} // namespace tavrel::usbdk

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "usbdk/biblioteca_windows.hpp"

namespace tavrel::usbdk {
namespace {

namespace fs = std::filesystem;

// A biblioteca que falta no início (driver ainda não instalado) é carregada quando aparece,
// sem reiniciar o programa; uma vez carregada, fica.
TEST(BibliotecaUsbDk, TentaDeNovoAteCarregar) {
  fs::path pasta =
      fs::temp_directory_path() / ("tavrel-usbdk-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(pasta);
  fs::create_directories(pasta);
  fs::path destino = pasta / "UsbDkHelper.dll";
  BibliotecaUsbDk b(destino.wstring());
  EXPECT_EQ(b.funcoes(), nullptr);
  EXPECT_EQ(b.funcoes(), nullptr);

  fs::copy_file(TAVREL_USBDK_FALSA, destino); // o usuário instalou o driver
  const FuncoesUsbDk *f = b.funcoes();
  ASSERT_NE(f, nullptr);
  void *lista = &pasta;
  ULONG quantos = 7;
  EXPECT_EQ(f->GetDevicesList(Palavra(&lista), Palavra(&quantos)), 1u);
  EXPECT_EQ(lista, nullptr);
  EXPECT_EQ(quantos, 0u);
  EXPECT_EQ(b.funcoes(), f);
}

} // namespace
} // namespace tavrel::usbdk

// Os aparelhos simulados da captura USB, no formato da enumeração do Windows.
#include <cstdio>

#include "usbdk/simulado.hpp"
#include "usbenum/usbenum.hpp"

namespace tavrel::usbenum {

namespace {
struct Descricao {
  const char *id;
  const char *nome;
  const char *classe;
  const char *driver;
};
// Nome, classe e driver com que o Windows mostraria cada aparelho do catálogo.
const Descricao Tabela[] = {
    {usbdk::simulado::IdSerial, "Tavrel Serial Simulada", "Ports", "usbser"},
    {usbdk::simulado::IdLaco, "Tavrel Laco Simulado", "USB", "WinUSB"},
    {usbdk::simulado::IdTeclado, "Tavrel Teclado Simulado", "Keyboard", "kbdhid"},
};

std::string hex4(std::uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}
} // namespace

std::vector<Dispositivo> listarSimulados() {
  std::vector<Dispositivo> r;
  for (const auto &info : usbdk::simulado::Catalogo()) {
    Dispositivo d;
    d.ID = info.IDWindows();
    d.VID = hex4(info.Descritor.IDVendor);
    d.PID = hex4(info.Descritor.IDProduct);
    d.Nome = d.ID;
    d.Classe = "USB";
    for (const auto &t : Tabela)
      if (d.ID == t.id) {
        d.Nome = t.nome;
        d.Classe = t.classe;
        d.Driver = t.driver;
      }
    d.Descricao = descreverClasse(d.Classe);
    if (BloqueadoPorPadrao(d.Classe) && d.Classe != ClasseEntrada) {
      d.Classe = std::string(ClasseEntrada);
      d.Descricao = std::string(DescricaoEntrada);
    }
    r.push_back(std::move(d));
  }
  ordenarPorNome(r);
  return r;
}

} // namespace tavrel::usbenum

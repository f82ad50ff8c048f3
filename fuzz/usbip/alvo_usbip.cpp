// Alvo de fuzzing (libFuzzer) do codec USB/IP, só bytes (liga só no codec). O primeiro byte dá o
// tamanho dos pedaços em que o resto chega ao analisador. Os comandos montados de uma vez e em
// pedaços são os mesmos; cada comando, escrito de novo pelo codec, é lido igual; e os primeiros
// bytes lidos como cabeçalho URB ou registro do aparelho dão, escritos, uma imagem que volta igual.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "usbip/mensagens.hpp"

using namespace tavrel;
using namespace tavrel::usbip;

namespace {

using Bytes = std::vector<std::uint8_t>;

bool iguais(const Comando &a, const Comando &b) {
  return static_cast<const CabecalhoURB &>(a) == static_cast<const CabecalhoURB &>(b) &&
         a.Dados == b.Dados;
}

std::vector<Comando> analisar(std::span<const std::uint8_t> b, std::size_t pedaco) {
  Analisador a;
  std::vector<Comando> v;
  auto guardar = [&](Comando &c) {
    v.push_back(std::move(c));
    return Erro{};
  };
  for (std::size_t i = 0; i < b.size(); i += pedaco)
    if (a.consumir(b.subspan(i, std::min(pedaco, b.size() - i)), guardar))
      break;
  return v;
}

// Um comando completo trouxe os seus descritores isócronos: refazê-los cabe na entrada.
Bytes reescrever(const Comando &c) {
  std::vector<DescritorIso> iso(c.Tipo == CmdSubmit && c.Pacotes > 0 ? std::size_t(c.Pacotes) : 0);
  Bytes b;
  anexar(b, c, c.Dados, iso);
  return b;
}

void cabecalhoIdaEVolta(std::span<const std::uint8_t, TamanhoCabecalhoURB> b) {
  CabecalhoURB h = lerCabecalhoURB(b);
  std::array<std::uint8_t, TamanhoCabecalhoURB> imagem;
  escrever(h, imagem);
  if (!(lerCabecalhoURB(imagem) == h))
    __builtin_trap();
}

void registroIdaEVolta(std::span<const std::uint8_t, TamanhoRegistroAparelho> b) {
  DescricaoDispositivo d = lerRegistroAparelho(b);
  Bytes imagem = d.serializar(false);
  if (!(lerRegistroAparelho(std::span<const std::uint8_t, TamanhoRegistroAparelho>(
            imagem.data(), TamanhoRegistroAparelho)) == d))
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  if (n < 1)
    return 0;
  std::size_t pedaco = std::size_t(d[0]) + 1;
  std::span<const std::uint8_t> b(d + 1, n - 1);
  auto inteiros = analisar(b, b.size() + 1), pedacos = analisar(b, pedaco);
  if (inteiros.size() != pedacos.size())
    __builtin_trap();
  for (std::size_t i = 0; i < inteiros.size(); ++i) {
    if (!iguais(inteiros[i], pedacos[i]))
      __builtin_trap();
    auto de_novo = analisar(reescrever(inteiros[i]), pedaco);
    if (de_novo.size() != 1 || !iguais(de_novo[0], inteiros[i]))
      __builtin_trap();
  }
  if (b.size() >= TamanhoCabecalhoURB)
    cabecalhoIdaEVolta(b.first<TamanhoCabecalhoURB>());
  if (b.size() >= TamanhoRegistroAparelho)
    registroIdaEVolta(b.first<TamanhoRegistroAparelho>());
  return 0;
}

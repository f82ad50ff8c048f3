// Alvo de fuzzing (libFuzzer) da leitura dos quadros WebSocket que o servidor manda ao túnel.
// Os dois primeiros bytes dão o tamanho dos pedaços e o limite da mensagem; o resto chega em
// pedaços. O mesmo conteúdo lido inteiro e em pedaços tem de dar o mesmo resultado, e os dados
// entregues nunca passam do que chegou.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agente/quadro_ws.hpp"

using namespace tavrel;
using namespace tavrel::agente;

namespace {

struct Lido {
  std::string dados;
  std::vector<quadrows::Leitor::Controle> controles;
  bool erro = false;
};

Lido ler(const std::uint8_t *d, std::size_t n, std::size_t pedaco, std::uint64_t limite) {
  quadrows::Leitor l(limite);
  Lido r;
  for (std::size_t i = 0; i < n && !r.erro; i += pedaco) {
    std::size_t k = n - i < pedaco ? n - i : pedaco;
    r.erro = static_cast<bool>(l.Consumir(
        std::span(d + i, k),
        [&](std::span<const std::uint8_t> b) { r.dados.append(b.begin(), b.end()); },
        r.controles));
  }
  return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  if (n < 2)
    return 0;
  const std::size_t pedaco = 1 + d[0] % 64;
  const std::uint64_t limite = d[1] < 128 ? std::uint64_t{d[1]} * 16 : std::uint64_t{8} << 20;
  d += 2;
  n -= 2;
  auto inteiro = ler(d, n, n ? n : 1, limite);
  auto partido = ler(d, n, pedaco, limite);
  if (inteiro.erro != partido.erro || inteiro.controles.size() != partido.controles.size())
    std::abort();
  // Com erro, o partido pode ter entregue menos antes de parar; sem erro, tudo igual.
  if (!inteiro.erro && inteiro.dados != partido.dados)
    std::abort();
  if (inteiro.dados.size() > n || partido.dados.size() > n)
    std::abort();
  return 0;
}

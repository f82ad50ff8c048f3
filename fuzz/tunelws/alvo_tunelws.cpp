// Alvo de fuzzing (libFuzzer) da leitura dos quadros WebSocket dos túneis, dos dois lados.
// Os dois primeiros bytes dão o tamanho dos pedaços, o lado (quadros mascarados ou não) e o
// limite da mensagem; o resto chega em pedaços. O mesmo conteúdo lido inteiro e em pedaços tem
// de dar o mesmo resultado, os dados entregues nunca passam do que chegou, e as fronteiras das
// mensagens (início e fim) vêm sempre em ordem.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "websocket/quadro.hpp"

using namespace tavrel;
using namespace tavrel::websocket;

namespace {

struct Lido {
  std::string dados;
  std::vector<std::pair<int, std::size_t>> mensagens; // tipo e tamanho de cada uma
  std::vector<Leitor::Controle> controles;
  bool erro = false;
};

Lido ler(const std::uint8_t *d, std::size_t n, std::size_t pedaco, bool mascarados,
         std::uint64_t limite) {
  Leitor l(limite, mascarados);
  Lido r;
  bool aberta = false;
  for (std::size_t i = 0; i < n && !r.erro; i += pedaco) {
    std::size_t k = n - i < pedaco ? n - i : pedaco;
    std::vector<std::uint8_t> copia(d + i, d + i + k); // desmascarado no lugar
    r.erro = static_cast<bool>(l.Consumir(
        copia,
        [&](const Leitor::Pedaco &p) {
          if (p.inicio == aberta || (p.tipo != Texto && p.tipo != Binario))
            std::abort();
          if (p.inicio)
            r.mensagens.push_back({p.tipo, 0});
          r.mensagens.back().second += p.dados.size();
          aberta = !p.fim;
          r.dados.append(p.dados.begin(), p.dados.end());
        },
        r.controles));
  }
  return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  if (n < 2)
    return 0;
  const std::size_t pedaco = 1 + d[0] % 64;
  const bool mascarados = d[0] & 64;
  const std::uint64_t limite = d[1] < 128 ? std::uint64_t{d[1]} * 16 : std::uint64_t{8} << 20;
  d += 2;
  n -= 2;
  auto inteiro = ler(d, n, n ? n : 1, mascarados, limite);
  auto partido = ler(d, n, pedaco, mascarados, limite);
  if (inteiro.erro != partido.erro || inteiro.controles.size() != partido.controles.size())
    std::abort();
  // Com erro, o partido pode ter entregue menos antes de parar; sem erro, tudo igual.
  if (!inteiro.erro && (inteiro.dados != partido.dados || inteiro.mensagens != partido.mensagens))
    std::abort();
  if (inteiro.dados.size() > n || partido.dados.size() > n)
    std::abort();
  return 0;
}

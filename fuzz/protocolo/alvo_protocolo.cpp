// Alvo de fuzzing (libFuzzer) da leitura das mensagens JSON da sessão de controle e da API de
// conta, que chegam da rede. Texto qualquer dá um valor ou um erro, nunca uma exceção; o que
// foi lido, escrito de novo, tem de ser lido igual e escrito igual (nada se perde na volta).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocolo/mensagens.hpp"

using namespace tavrel::protocolo;

namespace {

template <class T> void idaEVolta(std::string_view texto) {
  auto v = decodificar<T>(texto);
  if (!v)
    return;
  const std::string escrito = codificar(*v);
  auto de_novo = decodificar<T>(escrito);
  if (!de_novo || !(*de_novo == *v) || codificar(*de_novo) != escrito)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *d, std::size_t n) {
  const std::string_view texto(reinterpret_cast<const char *>(d), n);
  idaEVolta<Mensagem>(texto);
  idaEVolta<PedidoLogin>(texto);
  idaEVolta<RespostaLogin>(texto);
  return 0;
}

#include <cstring>

#include "agente/donotcp.hpp"

namespace tavrel::agente {

std::uint16_t portaRede(std::uint32_t campo) {
  return std::uint16_t(((campo & 0xff) << 8) | ((campo >> 8) & 0xff));
}

Resultado<std::uint32_t> pidNaTabelaTCP(std::string_view tabela, std::uint16_t portaLocal,
                                        std::uint16_t portaRemota) {
  auto campo = [&](size_t i) {
    std::uint32_t v;
    std::memcpy(&v, tabela.data() + 4 * i, 4); // a tabela vem na ordem da máquina
    return v;
  };
  if (tabela.size() < 4)
    return Erro("conexao nao encontrada na tabela TCP");
  size_t linhas = campo(0);
  // Nunca lê além do que veio, mesmo que a contagem diga mais.
  if (linhas > (tabela.size() - 4) / 24)
    linhas = (tabela.size() - 4) / 24;
  for (size_t l = 0; l < linhas; ++l) {
    size_t base = 1 + 6 * l;
    if (portaRede(campo(base + 2)) == portaRemota && portaRede(campo(base + 4)) == portaLocal)
      return campo(base + 5);
  }
  return Erro("conexao nao encontrada na tabela TCP");
}

} // namespace tavrel::agente

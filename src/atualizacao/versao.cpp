// A regra das versões: três números decimais comparados em ordem.
#include <charconv>

#include "atualizacao/atualizacao.hpp"
#include "atualizacao/interno.hpp"

namespace tavrel::atualizacao {

std::optional<std::array<std::int64_t, 3>> partes(std::string_view versao) {
  const std::string aparada = aparar(versao, Brancos);
  versao = aparada;
  std::array<std::int64_t, 3> numeros{};
  for (size_t i = 0; i < 3; ++i) {
    auto ponto = versao.find('.');
    // As duas primeiras peças terminam num ponto; a última não pode ter outro depois.
    if ((i < 2) == (ponto == std::string_view::npos))
      return std::nullopt;
    std::string_view peca = versao.substr(0, ponto);
    const char *fim = peca.data() + peca.size();
    auto [p, ec] = std::from_chars(peca.data(), fim, numeros[i]);
    if (peca.empty() || ec != std::errc() || p != fim || numeros[i] < 0)
      return std::nullopt;
    if (i < 2)
      versao.remove_prefix(ponto + 1);
  }
  return numeros;
}

bool MaisNova(std::string_view oferecida, std::string_view atual) {
  // Uma compilação de desenvolvimento nunca se atualiza.
  if (atual.empty() || atual == "dev")
    return false;
  auto o = partes(oferecida), a = partes(atual);
  if (!o || !a)
    return false;
  for (size_t i = 0; i < 3; ++i)
    if ((*o)[i] != (*a)[i])
      return (*a)[i] < (*o)[i];
  return false;
}

} // namespace tavrel::atualizacao

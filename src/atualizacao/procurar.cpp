// Procura de uma versão mais nova no servidor.
#include "atualizacao/atualizacao.hpp"
#include "atualizacao/interno.hpp"

namespace tavrel::atualizacao {

bool arquivoValido(const atualizacao::Arquivo &a) {
  // Both separators are refused on every platform, so a name like "..\x" fails on Linux too.
  return a.Tamanho >= 1 && a.Tamanho <= TamanhoMaximo && !a.Nome.empty() &&
         a.Nome.find_first_of("/\\") == std::string::npos;
}

Resultado<std::optional<Disponivel>> Procurar(ClienteGet &cliente, std::string_view base,
                                              std::string_view programa, std::string_view chaveHex,
                                              std::string_view versaoAtual) {
  auto aberta = cliente.Get(std::string(base) + "/atualizacao/manifesto");
  if (!aberta)
    return aberta.erro();
  RespostaGet &resposta = **aberta;
  // A server with no manifest counts as having no update, not as a failure.
  if (resposta.Status() == 404)
    return std::optional<Disponivel>();
  if (resposta.Status() != 200)
    return Erro::http("servidor respondeu " + resposta.TextoStatus(), resposta.Status());

  // Um corpo maior que o limite é cortado e não passa na verificação.
  std::string corpo(LimiteManifesto, '\0');
  std::size_t lidos = 0;
  // Ler may return less than was asked, so reading goes on until the body ends or the 65536 bytes
  // are full. Each turn writes right after the bytes already received.
  while (lidos < corpo.size()) {
    auto n = resposta.Ler(std::span<char>(corpo).subspan(lidos));
    if (!n)
      return n.erro();
    if (*n == 0)
      break;
    lidos += *n;
  }
  // Drops the unused zero bytes, which would otherwise follow the JSON and make it unreadable.
  corpo.resize(lidos);

  auto manifesto = Abrir(corpo, chaveHex);
  if (!manifesto)
    return manifesto.erro();
  auto it = manifesto->Programas.find(std::string(programa));
  // A program not listed and a version that isn't newer give the same empty answer. The entry is
  // validated afterwards, so a bad entry in a manifest for the current version raises no error.
  if (it == manifesto->Programas.end() || !MaisNova(manifesto->Versao, versaoAtual))
    return std::optional<Disponivel>();
  if (!arquivoValido(it->second))
    return Erro("manifesto com arquivo invalido");
  return std::optional<Disponivel>(Disponivel{manifesto->Versao, it->second, std::string(base)});
}

} // namespace tavrel::atualizacao

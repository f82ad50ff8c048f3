// Download do programa novo: aos pedaços, com o SHA-256 calculado enquanto grava.
#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "atualizacao/atualizacao.hpp"
#include "atualizacao/cripto.hpp"
#include "atualizacao/interno.hpp"
#include "comum/arquivo.hpp"

namespace tavrel::atualizacao {

namespace {

// O nome vai no caminho da URL: o que não é permitido num segmento de caminho vai em %XX.
std::string segmentoDeCaminho(std::string_view nome) {
  constexpr std::string_view livres = "-._~!$&'()*+,;=:@";
  constexpr char hex[] = "0123456789ABCDEF";
  std::string saida;
  for (unsigned char c : nome) {
    if (std::isalnum(c) || livres.find(char(c)) != std::string_view::npos) {
      saida.push_back(char(c));
    } else {
      saida += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return saida;
}

// Descarta o arquivo incompleto ou recusado: nenhum ".novo" pela metade fica para trás.
void descartar(std::optional<ArquivoEscrita> &arquivo, const std::filesystem::path &p) {
  arquivo.reset();
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

bool igualSemCaixa(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

} // namespace

std::filesystem::path comSufixo(const std::filesystem::path &programa, std::string_view sufixo) {
  // O sufixo é ASCII; += converte para o tipo de caractere do sistema (UTF-16 no Windows).
  std::filesystem::path p = programa;
  p += std::string(sufixo);
  return p;
}

Resultado<std::filesystem::path> Disponivel::Baixar(ClienteGet &cliente,
                                                    const std::filesystem::path &programa,
                                                    const FuncaoProgresso &progresso) const {
  // Um Disponivel só nasce de Procurar, que já validou a entrada; conferir de novo evita
  // um limite negativo ou uma divisão por zero com um valor montado à mão.
  if (!arquivoValido(Arquivo))
    return Erro("manifesto com arquivo invalido");
  auto aberta = cliente.Get(base + "/atualizacao/" + segmentoDeCaminho(Arquivo.Nome));
  if (!aberta)
    return aberta.erro();
  RespostaGet &resposta = **aberta;
  if (resposta.Status() != 200)
    return Erro::http("download: " + resposta.TextoStatus(), resposta.Status());

  const std::filesystem::path novo = comSufixo(programa, ".novo");
  auto aberto = ArquivoEscrita::Abrir(novo, ArquivoEscrita::Criacao::Substituir, 0755);
  if (!aberto)
    return aberto.erro().embrulhar("sem permissao para gravar na pasta do programa");
  std::optional<ArquivoEscrita> arquivo(std::move(*aberto));

  // Um byte além do anunciado basta para notar um arquivo comprido demais.
  const std::uint64_t limite = std::uint64_t(Arquivo.Tamanho) + 1;
  std::uint64_t contados = 0;
  std::vector<char> pedaco(PedacoDownload);
  Sha256 resumo;
  while (contados < limite) {
    std::size_t quer = std::size_t(std::min<std::uint64_t>(pedaco.size(), limite - contados));
    auto n = resposta.Ler(std::span<char>(pedaco.data(), quer));
    if (!n) {
      descartar(arquivo, novo);
      return n.erro();
    }
    if (*n == 0)
      break;
    std::string_view dados(pedaco.data(), *n);
    if (Erro e = arquivo->escrever(dados)) {
      descartar(arquivo, novo);
      return e;
    }
    resumo.adicionar(dados);
    contados += *n;
    if (progresso)
      progresso(double(contados) / double(Arquivo.Tamanho));
  }
  if (Erro e = arquivo->fechar()) {
    descartar(arquivo, novo);
    return e;
  }
  const std::string hex = resumo.hexFinal();
  if (contados == std::uint64_t(Arquivo.Tamanho) && hex.size() == Arquivo.SHA256.size() &&
      igualSemCaixa(hex, Arquivo.SHA256))
    return novo;
  descartar(arquivo, novo);
  return Erro("arquivo baixado nao confere com o manifesto assinado (recusado)");
}

} // namespace tavrel::atualizacao

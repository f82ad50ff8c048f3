// Download do programa novo: aos pedaços, com o SHA-256 calculado enquanto grava.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "atualizacao/atualizacao.hpp"
#include "atualizacao/cripto.hpp"
#include "atualizacao/interno.hpp"

namespace tavrel::atualizacao {

namespace {

Erro erroDoSistema(const std::string &operacao, const std::filesystem::path &p, int numero) {
  std::error_code ec(numero, std::generic_category());
  return Erro(operacao + " " + p.string() + ": " + ec.message(), ec);
}

Erro gravarTudo(int fd, const std::filesystem::path &p, std::string_view dados) {
  while (!dados.empty()) {
    ssize_t n = ::write(fd, dados.data(), dados.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return erroDoSistema("write", p, errno);
    }
    dados.remove_prefix(size_t(n));
  }
  return {};
}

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
void descartar(int fd, const std::filesystem::path &p) {
  if (fd >= 0)
    ::close(fd);
  ::unlink(p.c_str());
}

} // namespace

std::filesystem::path comSufixo(const std::filesystem::path &programa, std::string_view sufixo) {
  return std::filesystem::path(programa.native() + std::string(sufixo));
}

Resultado<std::filesystem::path> Disponivel::Baixar(ClienteHTTP &cliente,
                                                    const std::filesystem::path &programa,
                                                    const FuncaoProgresso &progresso) const {
  // Um Disponivel só nasce de Procurar, que já validou a entrada; conferir de novo evita
  // um limite negativo ou uma divisão por zero com um valor montado à mão.
  if (!arquivoValido(Arquivo))
    return Erro("manifesto com arquivo invalido");
  auto aberta = cliente.Get(base + "/atualizacao/" + segmentoDeCaminho(Arquivo.Nome));
  if (!aberta)
    return aberta.erro();
  RespostaHTTP &resposta = **aberta;
  if (resposta.Status() != 200)
    return Erro::http("download: " + resposta.TextoStatus(), resposta.Status());

  const std::filesystem::path novo = comSufixo(programa, ".novo");
  int fd = ::open(novo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0)
    return erroDoSistema("open", novo, errno)
        .embrulhar("sem permissao para gravar na pasta do programa");

  // Um byte além do anunciado basta para notar um arquivo comprido demais.
  const std::uint64_t limite = std::uint64_t(Arquivo.Tamanho) + 1;
  std::uint64_t contados = 0;
  std::vector<char> pedaco(PedacoDownload);
  Sha256 resumo;
  while (contados < limite) {
    std::size_t quer = std::size_t(std::min<std::uint64_t>(pedaco.size(), limite - contados));
    auto n = resposta.Ler(std::span<char>(pedaco.data(), quer));
    if (!n) {
      descartar(fd, novo);
      return n.erro();
    }
    if (*n == 0)
      break;
    std::string_view dados(pedaco.data(), *n);
    if (Erro e = gravarTudo(fd, novo, dados)) {
      descartar(fd, novo);
      return e;
    }
    resumo.adicionar(dados);
    contados += *n;
    if (progresso)
      progresso(double(contados) / double(Arquivo.Tamanho));
  }
  if (::close(fd) != 0) {
    Erro e = erroDoSistema("close", novo, errno);
    descartar(-1, novo);
    return e;
  }
  const std::string hex = resumo.hexFinal();
  if (contados == std::uint64_t(Arquivo.Tamanho) && hex.size() == Arquivo.SHA256.size() &&
      ::strcasecmp(hex.c_str(), Arquivo.SHA256.c_str()) == 0)
    return novo;
  descartar(-1, novo);
  return Erro("arquivo baixado nao confere com o manifesto assinado (recusado)");
}

} // namespace tavrel::atualizacao

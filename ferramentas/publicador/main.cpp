// tavrel-publicar: chaves e manifestos assinados das atualizações.
#include <cstdio>
#include <string>

#include "comum/arquivo.hpp"
#include "publicador/publicador.hpp"

namespace {

// The text goes to standard error, so standard output carries only results (a key or a path) that
// a script can capture. Status 2 sets wrong usage apart from the 1 of a failed operation.
int uso() {
  std::fputs("uso:\n"
             "  tavrel-publicar chaves CHAVE_PRIVADA\n"
             "      cria o par de chaves (a privada com permissao 0600) e imprime a chave\n"
             "      publica em 64 hex, o valor de TAVREL_CHAVE_ATUALIZACAO\n"
             "  tavrel-publicar publica CHAVE_PRIVADA\n"
             "      imprime a chave publica de uma chave privada existente\n"
             "  tavrel-publicar assinar CHAVE_PRIVADA VERSAO PROGRAMA PASTA [CHAVE_DO_PROGRAMA]\n"
             "      copia PROGRAMA para PASTA e grava PASTA/manifesto assinado\n"
             "      (CHAVE_DO_PROGRAMA: app, se omitida)\n",
             stderr);
  return 2;
}

int falhou(const tavrel::Erro &e) {
  std::fprintf(stderr, "tavrel-publicar: %s\n", e.texto().c_str());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  using namespace tavrel;
  // Every command needs at least a name and a key path, so argv[1] and argv[2] exist from here on.
  if (argc < 3)
    return uso();
  const std::string comando = argv[1];
  if (comando == "chaves" && argc == 3) {
    auto par = publicador::GerarChaves();
    if (!par)
      return falhou(par.erro());
    // The public key is printed only once its private half is on disk. An Erro that tests true
    // means failure.
    if (Erro e = publicador::GravarChavePrivada(argv[2], par->privadaPem))
      return falhou(e);
    std::printf("%s\n", par->publicaHex.c_str());
    return 0;
  }
  // argc counts the program name: assinar with four operands gives 6, and with the optional
  // CHAVE_DO_PROGRAMA gives 7.
  if ((comando == "publica" && argc == 3) || (comando == "assinar" && (argc == 6 || argc == 7))) {
    auto pem = lerArquivo(argv[2]);
    if (!pem)
      return falhou(pem.erro());
    if (comando == "publica") {
      auto hex = publicador::PublicaDe(*pem);
      if (!hex)
        return falhou(hex.erro());
      std::printf("%s\n", hex->c_str());
      return 0;
    }
    // The program key, last on the command line, is the third argument here.
    auto env = publicador::Publicar(*pem, argv[3], argc == 7 ? argv[6] : "app", argv[4], argv[5]);
    if (!env)
      return falhou(env.erro());
    std::printf("%s\n", (std::filesystem::path(argv[5]) / "manifesto").c_str());
    return 0;
  }
  return uso();
}

// A ferramenta do publicador de ponta a ponta: chaves, pasta do servidor, download e troca.
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>

#include "atualizacao/atualizacao.hpp"
#include "comum/arquivo.hpp"
#include "comum_teste.hpp"
#include "https_teste.hpp"

namespace fs = std::filesystem;

namespace tavrel::atualizacao {
namespace {

// Roda a ferramenta e devolve (status de saída, saída padrão).
std::pair<int, std::string> publicar(const std::string &argumentos) {
  // The command goes through a shell, so paths in the arguments must not contain spaces. Error
  // output is discarded and only standard output is compared.
  std::string comando = std::string(TAVREL_PUBLICAR) + " " + argumentos + " 2>/dev/null";
  FILE *p = ::popen(comando.c_str(), "r");
  std::string saida;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p))
    saida.append(buf, n);
  int status = ::pclose(p);
  // A tool killed by a signal gives -1, which no check can mistake for success.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, saida};
}

TEST(Publicador, ChavesAssinaturaEInstalacaoDeVerdade) {
  teste::PastaTemporaria pasta;
  const fs::path chave = pasta.caminho / "privada.pem";
  const fs::path pastaServidor = pasta.caminho / "servidor";
  const fs::path programaNovo = pasta.caminho / "Tavrel-0.2.0.exe";
  // 300000 bytes exceed one download piece of 262144, so the transfer needs more than one.
  const std::string bytesNovos(300000, 'N');
  std::ofstream(programaNovo, std::ios::binary) << bytesNovos;

  auto [st, hex] = publicar("chaves " + chave.string());
  ASSERT_EQ(st, 0);
  ASSERT_EQ(hex.size(), 65u); // 64 hex e a quebra de linha
  // The line break goes because this text serves as the public key from here on.
  hex.pop_back();
  struct stat info {};
  ASSERT_EQ(::stat(chave.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Uma chave existente nunca é sobrescrita.
  EXPECT_NE(publicar("chaves " + chave.string()).first, 0);
  // The public key derived from the saved private key must match the one printed when the pair was
  // created.
  EXPECT_EQ(publicar("publica " + chave.string()).second, hex + "\n");
  // "0.2" has two fields instead of three, so the tool must refuse it before a version that no
  // client could compare is published.
  EXPECT_NE(publicar("assinar " + chave.string() + " 0.2 " + programaNovo.string() + " " +
                     pastaServidor.string())
                .first,
            0); // versão inválida

  ASSERT_EQ(publicar("assinar " + chave.string() + " 0.2.0 " + programaNovo.string() + " " +
                     pastaServidor.string())
                .first,
            0);
  auto envelope = lerArquivo(pastaServidor / "manifesto");
  ASSERT_TRUE(envelope);
  auto m = Abrir(*envelope, hex);
  ASSERT_TRUE(m) << m.erro().texto();
  EXPECT_EQ(m->Versao, "0.2.0");
  EXPECT_EQ(m->Programas["app"].Nome, "Tavrel-0.2.0.exe");
  EXPECT_EQ(m->Programas["app"].Tamanho, 300000);
  // The same envelope fails with another public key, which shows that success above depended on
  // the generated pair.
  EXPECT_EQ(Abrir(*envelope, teste::chaves().publicaHex).erro().texto(),
            "ASSINATURA INVALIDA: atualizacao recusada");

  // O servidor serve a pasta como está; o programa instalado se atualiza a partir dela.
  teste::ServidorHTTPS servidor;
  // Procurar asks for the manifest under /atualizacao/, and Baixar asks for the program there by
  // the name signed in the manifest.
  servidor.definir("/atualizacao/manifesto", {200, *envelope});
  servidor.definir("/atualizacao/Tavrel-0.2.0.exe",
                   {200, *lerArquivo(pastaServidor / "Tavrel-0.2.0.exe")});
  teste::ClienteTeste cliente;
  const fs::path exe = pasta.caminho / "instalado" / "Tavrel.exe";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe, std::ios::binary) << "versao 0.1.0";

  // Two levels of result: the outer one fails on an error, and the inner one is empty when there
  // is nothing to install.
  auto oferta = Procurar(cliente, servidor.base(), "app", hex, "0.1.0");
  ASSERT_TRUE(oferta) << oferta.erro().texto();
  ASSERT_TRUE(oferta->has_value());
  // The order matters: Baixar writes the verified file beside exe and returns its path, Trocar
  // puts it in place, and only then is there an .antigo for LimparAntigo.
  auto baixado = (*oferta)->Baixar(cliente, exe);
  ASSERT_TRUE(baixado) << baixado.erro().texto();
  ASSERT_FALSE(Trocar(exe, *baixado));
  EXPECT_EQ(*lerArquivo(exe), bytesNovos);
  LimparAntigo(exe);
  EXPECT_FALSE(fs::exists(comSufixo(exe, ".antigo")));
  // Já atualizado: nada mais a fazer.
  auto depois = Procurar(cliente, servidor.base(), "app", hex, "0.2.0");
  ASSERT_TRUE(depois);
  // The manifest still offers 0.2.0, which is no longer newer than the current version.
  EXPECT_FALSE(depois->has_value());
}

} // namespace
} // namespace tavrel::atualizacao

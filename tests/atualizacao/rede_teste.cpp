// Procurar e Baixar contra um servidor HTTPS de loopback.
#include <fstream>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "atualizacao/atualizacao.hpp"
#include "atualizacao/cripto.hpp"
#include "comum/arquivo.hpp"
#include "comum_teste.hpp"
#include "https_teste.hpp"

namespace fs = std::filesystem;

namespace tavrel::atualizacao {
namespace {

using teste::assinar;
using teste::chaves;
using teste::Rota;

// Hex digest of the given bytes, used as the expected value in offers.
std::string sha256(const std::string &dados) {
  Sha256 s;
  s.adicionar(dados);
  return s.hexFinal();
}

// GoogleTest builds a new fixture for each test, so every test has its own server, port and
// routes.
class Rede : public ::testing::Test {
protected:
  teste::ServidorHTTPS servidor;
  teste::ClienteTeste cliente;

  void publicarManifesto(const std::string &conteudo) {
    servidor.definir("/atualizacao/manifesto", {200, assinar(conteudo)});
  }
  Resultado<std::optional<Disponivel>> procurar(const std::string &versaoAtual = "0.1.0") {
    return Procurar(cliente, servidor.base(), "app", chaves().publicaHex, versaoAtual);
  }
};

TEST_F(Rede, ProcurarRespostas) {
  const std::string base = servidor.base();
  struct Caso {
    std::string nome;
    Rota rota;         // resposta ao manifesto
    std::string atual; // versão da compilação
    std::string erro;  // vazio: sem erro
    bool disponivel;
  };
  // The digest "00" is enough here, because Procurar offers the update without looking at the
  // program's bytes.
  auto assinado = [](std::string versao, std::string nome, long long tamanho) {
    return Rota{200, assinar(teste::manifestoApp(versao, nome, tamanho, "00"))};
  };
  std::string enorme = assinar(teste::manifestoApp("0.2.0", "Tavrel.exe", 10, "00"));
  std::string noLimite = enorme;
  // The spaces go right after the opening brace, where JSON ignores them, and the signature covers
  // only conteudo, so the envelope remains valid. One of 500 bytes would receive 65036 spaces to
  // reach 65536.
  noLimite.insert(1, 65536 - noLimite.size(), ' '); // exatamente 64 KiB: lido inteiro
  enorme.insert(1, 65537 - enorme.size(), ' ');     // um byte a mais: cortado, não verifica
  // A 404 means that no update is published and is no error, while 503 is one. The size limit is
  // 200 × 1024 × 1024 = 209715200, tested on both sides. Sizes and names are checked even though
  // the signature is valid, so a correctly signed manifest can still be refused.
  Caso casos[] = {
      {"404 sem atualizacao", {404, "x"}, "0.1.0", "", false},
      {"outro status", {503, "x"}, "0.1.0", "servidor respondeu 503 Service Unavailable", false},
      {"mais nova", assinado("0.2.0", "Tavrel.exe", 10), "0.1.0", "", true},
      {"tamanho no limite", assinado("0.2.0", "Tavrel.exe", 209715200), "0.1.0", "", true},
      {"igual", assinado("0.1.0", "Tavrel.exe", 10), "0.1.0", "", false},
      {"dev", assinado("0.2.0", "Tavrel.exe", 10), "dev", "", false},
      {"sem app",
       {200, assinar(R"({"versao":"0.2.0","programas":{"servidor":{"nome":"s","tamanho":1}}})")},
       "0.1.0",
       "",
       false},
      {"tamanho 0", assinado("0.2.0", "Tavrel.exe", 0), "0.1.0", "manifesto com arquivo invalido",
       false},
      {"tamanho acima de 200 MiB", assinado("0.2.0", "Tavrel.exe", 209715201), "0.1.0",
       "manifesto com arquivo invalido", false},
      {"nome com barra", assinado("0.2.0", "../Tavrel.exe", 10), "0.1.0",
       "manifesto com arquivo invalido", false},
      {"nome com contrabarra", assinado("0.2.0", "..\\Tavrel.exe", 10), "0.1.0",
       "manifesto com arquivo invalido", false},
      {"nome vazio", assinado("0.2.0", "", 10), "0.1.0", "manifesto com arquivo invalido", false},
      {"corpo de 64 KiB", {200, noLimite}, "0.1.0", "", true},
      {"corpo acima de 64 KiB", {200, enorme}, "0.1.0", "manifesto ilegivel", false},
      {"assinatura de outra chave",
       {200, assinar(teste::manifestoApp("0.2.0", "Tavrel.exe", 10, "00"), teste::outrasChaves())},
       "0.1.0",
       "ASSINATURA INVALIDA: atualizacao recusada",
       false},
  };
  for (auto &c : casos) {
    // Replaces the route of the previous row, so one server is enough for the whole table.
    servidor.definir("/atualizacao/manifesto", c.rota);
    auto r = procurar(c.atual);
    // Rows that expect an error end here, because there is no offer to examine.
    if (!c.erro.empty()) {
      ASSERT_FALSE(r) << c.nome;
      EXPECT_EQ(r.erro().texto(), c.erro) << c.nome;
      continue;
    }
    ASSERT_TRUE(r) << c.nome << ": " << r.erro().texto();
    // Asserted because the checks below dereference the inner optional.
    ASSERT_EQ(r->has_value(), c.disponivel) << c.nome;
    if (c.disponivel) {
      EXPECT_EQ((*r)->Versao, "0.2.0");
      EXPECT_EQ((*r)->Arquivo.Nome, "Tavrel.exe");
      // The offer carries the server address because Baixar receives only the client and the
      // program path.
      EXPECT_EQ((*r)->base, base);
    }
  }
  servidor.definir("/atualizacao/manifesto", {503, "x"});
  // Besides the text, the error carries its kind and the status number, so callers need not parse
  // the message.
  EXPECT_TRUE(procurar().erro().e(TipoErro::HTTP));
  EXPECT_EQ(procurar().erro().status(), 503);
}

TEST_F(Rede, ErroDeTransporteVoltaComoVeio) {
  teste::ClienteTeste c;
  // Nothing is expected to listen on port 1 of loopback, so the connection fails before any HTTP
  // exchange.
  auto r = Procurar(c, "https://127.0.0.1:1", "app", chaves().publicaHex, "0.1.0");
  ASSERT_FALSE(r);
  // The address in the message also shows the path that Procurar appends to the base.
  EXPECT_NE(r.erro().texto().find("GET https://127.0.0.1:1/atualizacao/manifesto"),
            std::string::npos);
}

// Adds a program path, the .novo path where the download must appear and a body to serve. pasta is
// declared first because the two paths are built from it.
class Download : public Rede {
protected:
  teste::PastaTemporaria pasta;
  fs::path exe = pasta.caminho / "Tavrel.exe";
  fs::path novo = pasta.caminho / "Tavrel.exe.novo";
  std::string dados = [] {
    // Maior que três pedaços de 256 KiB, com bytes de todo valor.
    std::string s(3 * 262144 + 777, '\0');
    // As 131 is odd, i * 131 passes through all 256 byte values every 256 positions; the term i >>
    // 9 changes the pattern every 512 bytes.
    for (size_t i = 0; i < s.size(); ++i)
      s[i] = char((i * 131) ^ (i >> 9));
    return s;
  }();

  // Builds the offer directly instead of through Procurar, so a test can give a digest or size
  // that disagrees with the body.
  Disponivel oferta(const std::string &sha, std::int64_t tamanho) {
    return Disponivel{"0.2.0", {"Tavrel 0.2.0.exe", sha, tamanho}, servidor.base()};
  }
};

TEST_F(Download, BaixaAosPedacosComProgressoEDigestoMaiusculo) {
  // The file name in the offer has a space, which must reach the server as %20: routes are
  // compared with the request target as received, without decoding.
  servidor.definir("/atualizacao/Tavrel%200.2.0.exe", {200, dados});
  // The digest is put in upper case to show that the comparison ignores case.
  std::string maiusculo = sha256(dados);
  for (auto &c : maiusculo)
    c = char(std::toupper(static_cast<unsigned char>(c)));
  std::vector<double> fracoes;
  auto r = oferta(maiusculo, std::int64_t(dados.size())).Baixar(cliente, exe, [&](double f) {
    fracoes.push_back(f);
  });
  ASSERT_TRUE(r) << r.erro().texto();
  EXPECT_EQ(*r, novo);
  EXPECT_EQ(*lerArquivo(novo), dados);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(novo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0100, 0100u); // executável (0755 menos a umask)
#endif
  // The body has 3 × 262144 + 777 = 787209 bytes, so pieces of at most 262144 need at least four
  // reports.
  ASSERT_GE(fracoes.size(), 4u);
  EXPECT_DOUBLE_EQ(fracoes.back(), 1.0);
  double anterior = 0;
  for (double f : fracoes) {
    EXPECT_GT(f, anterior);
    // The difference between two fractions times the total gives the bytes of that step; the small
    // margin absorbs rounding.
    EXPECT_LE((f - anterior) * double(dados.size()), 262144.0 + 1e-6); // pedaços de 256 KiB
    anterior = f;
  }
}

TEST_F(Download, RecusasNaoDeixamArquivoNovo) {
  const std::string recusa = "arquivo baixado nao confere com o manifesto assinado (recusado)";
  const std::string certo = sha256(dados);
  const auto tam = std::int64_t(dados.size());
  // Changes one digit, so the digest keeps a valid form and only the comparison can fail.
  std::string errado = certo;
  errado[0] = errado[0] == '0' ? '1' : '0';
  // In the two size rows the digest belongs to the body really served, so only the size can cause
  // the refusal. In the digest row the size is right, so only the digest can.
  struct Caso {
    std::string nome;
    Rota rota;
    std::string sha;
    std::int64_t tamanho;
    std::string erro; // prefixo esperado
  } casos[] = {
      {"um byte a mais", {200, dados + "x"}, sha256(dados + "x"), tam, recusa},
      {"um byte a menos", {200, dados.substr(1)}, sha256(dados.substr(1)), tam, recusa},
      {"digesto errado", {200, dados}, errado, tam, recusa},
      {"conexao cortada no meio", {200, dados, true}, certo, tam, "leitura do corpo: "},
      {"arquivo ausente", {404, "x"}, certo, tam, "download: 404 Not Found"},
  };
  for (auto &c : casos) {
    servidor.definir("/atualizacao/Tavrel%200.2.0.exe", c.rota);
    // Uma sobra de tentativa anterior é truncada e também some.
    if (c.rota.status == 200)
      std::ofstream(novo) << "sobra";
    auto r = oferta(c.sha, c.tamanho).Baixar(cliente, exe);
    ASSERT_FALSE(r) << c.nome;
    // Compared as a prefix because a cut connection ends its message with text from the network
    // library.
    EXPECT_EQ(r.erro().texto().rfind(c.erro, 0), 0u) << c.nome << ": " << r.erro().texto();
    // No .novo file may survive a failure, or a partial or refused program could later be taken
    // for a finished download.
    EXPECT_FALSE(fs::exists(novo)) << c.nome;
  }
}

TEST_F(Download, PastaSemPermissaoDeGravar) {
  servidor.definir("/atualizacao/Tavrel%200.2.0.exe", {200, dados});
  // A missing folder makes the open fail even for an administrator, whom permission bits would not
  // stop.
  fs::path longe = pasta.caminho / "nao-existe" / "Tavrel.exe";
  auto r = oferta(sha256(dados), std::int64_t(dados.size())).Baixar(cliente, longe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.erro().texto().rfind("sem permissao para gravar na pasta do programa: open ", 0), 0u)
      << r.erro().texto();
  // The message speaks of permission for any failure to open, while the system code keeps the real
  // cause.
  EXPECT_EQ(r.erro().sistema(), std::errc::no_such_file_or_directory);
}

} // namespace
} // namespace tavrel::atualizacao

// O App do técnico contra o servidor de retransmissão de verdade, com o agente do cliente
// num processo (aparelhos simulados) e o substituto do cliente USB/IP.
#include <cstdlib>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "agente/agente.hpp"
#include "agente/tls.hpp"
#include "apoio.hpp"
#include "cena.hpp"
#include "comum/arquivo.hpp"
#include "comum/texto.hpp"
#include "usbdk/simulado.hpp"

namespace tavrel::teste {
namespace {

const std::string Serial = usbdk::simulado::IdSerial;
constexpr auto npos = std::string::npos;
const std::string SemConexao = "Sem conexão com o servidor. Aguarde um instante e tente de novo.";

std::string digestDe(const fs::path &cert) {
  std::FILE *f = std::fopen(cert.c_str(), "r");
  if (!f)
    return {};
  X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  X509_free(x);
  return paraHex(std::string_view(reinterpret_cast<char *>(md), n));
}

// O nó do cliente na lista do técnico, online e com aparelhos.
std::optional<protocolo::No> clienteOnline(const agente::Estado &e) {
  for (const auto &n : e.Nos)
    if (n.Papel == "cliente" && n.Online && n.Dispositivos && !n.Dispositivos->empty())
      return n;
  return std::nullopt;
}

TEST(AppIntegracao, ConectarSemSessaoNaoMandaDepoisESessaoAtivaSeguraTroca) {
  auto montada = cena::Cena::Montar({.bin = BIN});
  ASSERT_TRUE(montada) << montada.erro().texto();
  auto &cena = *montada;
  const std::string digest = digestDe(cena->pasta() / "cert.pem");
  ASSERT_EQ(digest.size(), 64u);
  agente::DefinirDigestCertificado(digest);
  ::setenv("TAVREL_USB_SIMULADO", "1", 1);
  ::setenv("TAVREL_USBIP", (fs::path(BIN) / "usbip-substituto").c_str(), 1);

  PastaTeste p;
  // Compilação com o servidor da cena embutido: o campo vazio no login usa ele.
  auto a = ajustes(p.pasta, "dev", cena->url());
  a.pausaFalha = 200ms;
  JanelaFalsa j;
  auto app = novoApp("tecnico", std::move(a));
  // O relatório da execução anterior sobe pelo agente assim que há login.
  app->falhaAnterior = "o programa quebrou; erro:\n\nrelatorio-de-teste-7f3a\n";
  app->startup(j);
  EXPECT_EQ(app->Entrar("  ", cena->email(), cena->senha()), "");
  ASSERT_TRUE(ate([&] { return app->Estado().Conectado && app->Estado().Conta; }, 20s));
  const std::string codigo = app->Estado().Conta->CodigoCliente;
  EXPECT_TRUE(ate(
      [&] {
        std::error_code ec;
        for (const auto &f : fs::recursive_directory_iterator(cena->pasta() / "diagnosticos", ec))
          if (auto t = lerArquivo(f.path()); t && t->find("relatorio-de-teste-7f3a") != npos)
            return true;
        return false;
      },
      10s));
  ASSERT_FALSE(codigo.empty());

  cena::Processo cliente({(fs::path(BIN) / "tavrel-agente").string(), "--cliente", "--pasta",
                          (p.raiz / "cliente").string(), "--servidor", cena->url(),
                          "--digest-certificado", digest, "--estado", "--usb-simulado"},
                         p.raiz / "cliente.log");
  cliente.escrever("codigo " + codigo);
  ASSERT_TRUE(ate([&] { return clienteOnline(app->Estado()).has_value(); }, 20s));
  const std::string no = clienteOnline(app->Estado())->ID;

  // Servidor fora: o pedido é recusado na hora e não fica guardado para depois.
  cena->pararServidor();
  ASSERT_TRUE(ate([&] { return !app->Estado().Conectado; }, 10s));
  EXPECT_EQ(app->Conectar(no, Serial), SemConexao);
  EXPECT_EQ(app->NovoCodigo(), SemConexao);
  ASSERT_FALSE(cena->iniciarServidor());
  ASSERT_TRUE(ate([&] { return app->Estado().Conectado && clienteOnline(app->Estado()); }, 20s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(app->sessoesAtivas(), 0);

  // Com a sessão no ar o mesmo pedido vira uma sessão de aparelho.
  EXPECT_EQ(app->Conectar(no, Serial), "");
  ASSERT_TRUE(ate([&] { return app->sessoesAtivas() > 0; }, 20s));
  EXPECT_EQ(app->EscolherPapel("cliente"), app::TextoTrocaComSessao);
  EXPECT_EQ(app->ReiniciarPC(), app::TextoReiniciarComSessao);
  EXPECT_EQ(app->AtualizarAgora(), app::TextoAtualizarComSessao);
  EXPECT_EQ(app->Papel(), "tecnico");
  EXPECT_TRUE(app->Estado().Conectado);

  // Fechar para o uso local do aparelho e o agente deixa de existir no App.
  std::weak_ptr<agente::Agente> tecnico = app->ag();
  app->shutdown(j);
  EXPECT_EQ(app->ag(), nullptr);
  if (auto t = tecnico.lock()) {
    EXPECT_EQ(t->SessoesAtivas(), 0);
  }
  agente::DefinirDigestCertificado("");
}

} // namespace
} // namespace tavrel::teste

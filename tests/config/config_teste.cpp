#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <dpapi.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <wincrypt.h>
#endif

#include "agente/config.hpp"
#include "agente/segredo.hpp"
#include "comum/texto.hpp"

namespace fs = std::filesystem;

namespace tavrel::agente {
namespace {

class ConfigTeste : public ::testing::Test {
protected:
  fs::path pasta;
  fs::path arquivo;

  void SetUp() override {
    pasta = fs::temp_directory_path() /
            ("tavrel-config-" + std::to_string(std::random_device{}()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(pasta);
    fs::create_directories(pasta / "dados");
#ifndef _WIN32
    ::setenv("XDG_DATA_HOME", (pasta / "dados").c_str(), 1);
#endif
    arquivo = pasta / "cfg" / "tecnico.json";
  }
  void TearDown() override { fs::remove_all(pasta); }

  void escrever(const std::string &conteudo) {
    fs::create_directories(arquivo.parent_path());
    std::ofstream(arquivo, std::ios::binary) << conteudo;
  }
  std::string conteudo() const { return lerArquivo(arquivo).valor(); }
  int arquivosNaPasta() const {
    return int(std::distance(fs::directory_iterator(arquivo.parent_path()), {}));
  }
};

TEST_F(ConfigTeste, ArquivoAusenteCriaRegistroNovoESalvaNaHora) {
  auto [c, erro] = CarregarConfig(arquivo);
  ASSERT_TRUE(c) << erro.texto();
  EXPECT_FALSE(erro) << erro.texto();
  EXPECT_TRUE(std::regex_match(c->ID, std::regex("[0-9a-f]{32}")));
  EXPECT_FALSE(c->Nome.empty());
  EXPECT_TRUE(c->Bloqueios.empty());
  ASSERT_TRUE(fs::exists(arquivo));
#ifndef _WIN32
  EXPECT_EQ((fs::status(arquivo.parent_path()).permissions() & fs::perms::all),
            fs::perms::owner_all);
#endif
  // Sem e-mail e sem saídas pendentes, as chaves não aparecem; bloqueios é um objeto vazio.
  std::string esperado = "{\n  \"id\": \"" + c->ID + "\",\n  \"nome\": \"" + c->Nome +
                         "\",\n  \"servidor\": \"\",\n  \"credencial\": \"\",\n  \"papel\": \"\",\n"
                         "  \"modo\": \"\",\n  \"bloqueios\": {}\n}";
  EXPECT_EQ(conteudo(), esperado);

  auto [outro, e2] = CarregarConfig(arquivo);
  EXPECT_EQ(outro->ID, c->ID);
}

#ifndef _WIN32
// Todas as pastas criadas para o arquivo nascem só do dono; a que já existia fica como estava.
TEST_F(ConfigTeste, PastasCriadasSaoTodasDoDono) {
  fs::permissions(pasta, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  auto antes = fs::status(pasta).permissions();
  arquivo = pasta / "a" / "b" / "c" / "cliente.json";
  auto [c, erro] = CarregarConfig(arquivo);
  ASSERT_TRUE(c) << erro.texto();
  EXPECT_FALSE(erro) << erro.texto();
  for (const fs::path &p : {pasta / "a", pasta / "a" / "b", pasta / "a" / "b" / "c"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  EXPECT_EQ(fs::status(pasta).permissions(), antes);

  // Uma pasta que some depois é recriada na próxima gravação, também só do dono.
  fs::remove_all(pasta / "a");
  ASSERT_FALSE(c->Salvar());
  for (const fs::path &p : {pasta / "a", pasta / "a" / "b", pasta / "a" / "b" / "c"})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
}
#endif

TEST_F(ConfigTeste, MarcaDeOrdemDeBytesEObjetoVazio) {
  escrever("\xEF\xBB\xBF{}");
  auto [c, erro] = CarregarConfig(arquivo);
  ASSERT_TRUE(c) << erro.texto();
  EXPECT_EQ(c->ID.size(), 32u);
  EXPECT_FALSE(c->Nome.empty());
  EXPECT_NE(conteudo(), "\xEF\xBB\xBF{}"); // gravado de volta

  escrever("\xEF\xBB\xBF{\"id\":\"abc\",\"nome\":\"PC\",\"papel\":\"cliente\",\"bloqueios\":null}");
  auto [d, e2] = CarregarConfig(arquivo);
  ASSERT_TRUE(d) << e2.texto();
  EXPECT_EQ(d->ID, "abc");
  EXPECT_EQ(d->Papel, "cliente");
}

TEST_F(ConfigTeste, ArquivoCompletoNaoEhRegravado) {
  const std::string original =
      R"({"id":"x1","nome":"Balcao","servidor":"wss://s/ws","papel":"tecnico"})";
  escrever(original);
  auto [c, erro] = CarregarConfig(arquivo);
  ASSERT_TRUE(c);
  EXPECT_FALSE(erro);
  EXPECT_EQ(conteudo(), original);
  EXPECT_EQ(c->Servidor, "wss://s/ws");
}

TEST_F(ConfigTeste, EntradasRuinsDaoErroSemSubstituirOArquivo) {
  for (const char *ruim : {"{", "[1]", R"({"id":5})", R"({"bloqueios":{"d":"sim"}})",
                           R"({"sair_pendente":[{"token":1}]})"}) {
    escrever(ruim);
    auto [c, erro] = CarregarConfig(arquivo);
    EXPECT_FALSE(c) << ruim;
    EXPECT_TRUE(erro) << ruim;
    EXPECT_EQ(conteudo(), ruim);
  }
  // Existe mas não pode ser lido (aqui, é uma pasta): erro de leitura, nada é criado.
  fs::remove(arquivo);
  fs::create_directories(arquivo);
  auto [c, erro] = CarregarConfig(arquivo);
  EXPECT_FALSE(c);
  EXPECT_TRUE(erro);
  EXPECT_TRUE(fs::is_directory(arquivo));
}

TEST_F(ConfigTeste, SegredosGravadosProtegidosEAbertosNaLeitura) {
  escrever(R"({"id":"x","nome":"n","credencial":"token-em-claro",)"
           R"("sair_pendente":[{"servidor":"wss://a/ws","token":"velho-em-claro"}]})");
  auto [c, erro] = CarregarConfig(arquivo);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Credencial, "token-em-claro");
  EXPECT_EQ(c->SairPendente.at(0).Token, "velho-em-claro");

  ASSERT_FALSE(c->Salvar());
  std::string gravado = conteudo();
  EXPECT_EQ(gravado.find("token-em-claro"), std::string::npos);
  EXPECT_EQ(gravado.find("velho-em-claro"), std::string::npos);

  auto [d, e2] = CarregarConfig(arquivo);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Credencial, "token-em-claro");
  EXPECT_EQ(d->SairPendente.at(0).Token, "velho-em-claro");

#ifdef _WIN32
  // No Windows o valor gravado é o blob da proteção de dados em base64: o próprio
  // CryptUnprotectData o abre.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(gravado, m, std::regex(R"re("credencial": "([^"]+)")re")));
  auto blob = deBase64(m[1].str());
  ASSERT_TRUE(blob) << m[1].str();
  DATA_BLOB entrada{DWORD(blob->size()), reinterpret_cast<BYTE *>(blob->data())}, saida{};
  ASSERT_TRUE(CryptUnprotectData(&entrada, nullptr, nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN, &saida));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(saida.pbData), saida.cbData), "token-em-claro");
  LocalFree(saida.pbData);
#else
  // A chave fica na pasta de dados (0600), não ao lado do arquivo de configuração.
  fs::path chave = pasta / "dados" / "Tavrel" / "chave-segredos";
  ASSERT_TRUE(fs::exists(chave));
  EXPECT_EQ(fs::status(chave).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_EQ(arquivosNaPasta(), 1);
}

#ifdef _WIN32
// A pasta do usuário é a de dados de aplicativos móvel (%APPDATA%) mais Tavrel; o nome do PC
// vem do Winsock e é o nome DNS do computador.
TEST(PastaDoUsuario, DadosDeAplicativosMovelENomeDoComputador) {
  PWSTR caminho = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &caminho)));
  fs::path roaming = caminho;
  CoTaskMemFree(caminho);
  EXPECT_EQ(PastaDoUsuario(), roaming / "Tavrel");
  const wchar_t *appdata = _wgetenv(L"APPDATA");
  ASSERT_NE(appdata, nullptr);
  EXPECT_EQ(PastaDoUsuario(), fs::path(appdata) / "Tavrel");

  fs::path pasta =
      fs::temp_directory_path() / ("tavrel-nome-" + std::to_string(std::random_device{}()));
  auto [c, e] = CarregarConfig(pasta / "cliente.json");
  ASSERT_TRUE(c) << e.texto();
  wchar_t nome[256];
  DWORD n = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, nome, &n));
  std::string esperado(nome, nome + n); // ASCII nos nomes de máquina de teste
  EXPECT_EQ(minusculas(c->Nome), minusculas(esperado));
  fs::remove_all(pasta);
}
#endif

TEST(Segredo, ValorQueNaoAbreFicaComoEsta) {
  auto p = protegerSegredo("abc");
  ASSERT_TRUE(p);
  EXPECT_EQ(abrirSegredo(*p), "abc");
  // Um byte trocado nos dados cifrados, perto do fim (a assinatura ou a etiqueta).
  std::string bytes = *deBase64(*p);
  bytes[bytes.size() - 5] ^= 1;
  std::vector<std::string> ruins = {"texto puro", "QUJD", paraBase64(bytes), "===="};
#ifndef _WIN32
  // No meio do texto. (O DPAPI do Wine não confere os campos do cabeçalho do blob.)
  std::string adulterado = *p;
  adulterado[adulterado.size() / 2] ^= 1;
  ruins.push_back(adulterado);
#endif
  for (const std::string &v : ruins)
    EXPECT_FALSE(abrirSegredo(v).has_value()) << v;
}

TEST_F(ConfigTeste, BloqueiosOrdenadosEPapelEModo) {
  auto [c, e] = CarregarConfig(arquivo);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->definirBloqueio("USB\\VID_B", true));
  ASSERT_FALSE(c->definirBloqueio("USB\\VID_A", false));
  EXPECT_TRUE(c->bloqueio("USB\\VID_B").bloqueado);
  EXPECT_TRUE(c->bloqueio("USB\\VID_A").existe);
  EXPECT_FALSE(c->bloqueio("outro").existe);
  std::string s = conteudo();
  EXPECT_NE(
      s.find("\"bloqueios\": {\n    \"USB\\\\VID_A\": false,\n    \"USB\\\\VID_B\": true\n  }"),
      std::string::npos)
      << s;
}

TEST_F(ConfigTeste, SaidasPendentesGuardamAsDezUltimasEConcluirRemoveRepetidas) {
  auto [c, e] = CarregarConfig(arquivo);
  ASSERT_TRUE(c);
  for (int i = 1; i <= 11; ++i)
    c->anotarSaida("wss://s/ws", "t" + std::to_string(i));
  auto lista = c->saidasPendentes();
  ASSERT_EQ(lista.size(), 10u);
  EXPECT_EQ(lista.front().Token, "t2");
  EXPECT_EQ(lista.back().Token, "t11");

  c->concluirSaida("t5");
  c->anotarSaida("wss://s/ws", "t3");
  c->concluirSaida("t3"); // aparece duas vezes: as duas saem, a ordem das outras fica
  lista = c->saidasPendentes();
  ASSERT_EQ(lista.size(), 8u);
  const char *esperados[] = {"t2", "t4", "t6", "t7", "t8", "t9", "t10", "t11"};
  for (size_t i = 0; i < lista.size(); ++i)
    EXPECT_EQ(lista[i].Token, esperados[i]);

  auto [d, e2] = CarregarConfig(arquivo);
  EXPECT_EQ(d->saidasPendentes(), lista);
}

TEST_F(ConfigTeste, FalhaAoRenomearDevolveOErroEMantemOArquivoAnterior) {
  auto [c, e] = CarregarConfig(arquivo);
  ASSERT_TRUE(c);
  std::string antes = conteudo();
  c->renomear = [](const fs::path &, const fs::path &) { return Erro("acesso negado"); };
  Erro erro = c->Renomear("Outro nome");
  ASSERT_TRUE(erro);
  EXPECT_EQ(erro.texto(), "acesso negado");
  EXPECT_EQ(c->Atual().nome, "Outro nome"); // fica na memória
  EXPECT_EQ(conteudo(), antes);
  EXPECT_EQ(arquivosNaPasta(), 1); // sem temporário perdido
}

} // namespace
} // namespace tavrel::agente

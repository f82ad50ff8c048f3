// Cliente HTTPS fixado, textos das falhas de rede e a API de contas.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stop_token>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "agente/rede.hpp"
#include "agente/ws.hpp"
#include "comum/linha.hpp"
#include "roteiro.hpp"

using namespace tavrel;
using namespace tavrel::agente;
using namespace std::chrono_literals;

// O getaddrinfo do sistema, trocado neste executável: o nome "lento.teste" fica preso como
// um DNS que não responde (por 3 s, depois desiste); os demais seguem para o de verdade.
extern "C" int getaddrinfo(const char *no, const char *servico, const struct addrinfo *dicas,
                           struct addrinfo **res) {
  if (no && std::string_view(no) == "lento.teste") {
    // Longer than every time bound checked below (1 s and 1500 ms), so a caller that waited for
    // the resolver to return would fail those checks.
    std::this_thread::sleep_for(3s);
    return EAI_AGAIN;
  }
  using Funcao = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
  // RTLD_NEXT looks past this executable and finds the system's definition; a plain lookup by name
  // could return this very function and recurse without end. The static keeps the pointer, so the
  // search is done once.
  static auto real = reinterpret_cast<Funcao>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(no, servico, dicas, res);
}

namespace {

// Written out in full here, so a change of wording in the agent makes the comparisons fail.
const std::string TextoInterceptada =
    "A conexão segura com o servidor foi interceptada no caminho. Isso acontece com antivírus "
    "que verificam conexões HTTPS, com filtros de internet da rede e com Wi-Fi que pede login "
    "numa página. Libere o Tavrel no antivírus ou no filtro, ou use outra rede.";
const std::string TextoSemCripto = "O endereço do servidor está sem criptografia (use wss://).";
const std::string TextoGeral =
    "Não foi possível falar com o servidor. Confira a internet deste computador.";

// O digest injetado vale enquanto o objeto vive.
struct Fixar {
  explicit Fixar(std::string hex) { DefinirDigestCertificado(std::move(hex)); }
  // Sets the empty digest and does not bring back an earlier one, so two of these objects must not
  // overlap.
  ~Fixar() { DefinirDigestCertificado(""); }
};

// Binding with port 0, left by the zeroed address, lets the system choose a port, and getsockname
// reads it back. The socket is closed before returning: callers use the number as an address that
// refuses connections, or hand it to a process that will listen there.
std::uint16_t portaLivre() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

// Uma porta do loopback que escuta e nunca aceita nem responde: a conexão TCP fecha pela fila
// do sistema e o resto espera para sempre.
class Mudo {
public:
  Mudo() : s_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(s_, 16);
    socklen_t n = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr *>(&a), &n);
    // The port is stored in host order, because endereco() prints it as a decimal number.
    porta_ = ntohs(a.sin_port);
  }
  ~Mudo() { ::close(s_); }
  std::string endereco() const { return "127.0.0.1:" + std::to_string(porta_); }

private:
  int s_;
  std::uint16_t porta_ = 0;
};

// Um par TLS real: openssl s_server com o certificado dado.
class SServer {
public:
  // Starts openssl in a child process and returns once its port accepts connections, so a test can
  // dial straight away.
  SServer(const teste::Certificado &c, bool soTLS12) : porta_(portaLivre()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string aceitar = "127.0.0.1:" + std::to_string(porta_);
      // The child's output goes to /dev/null to keep it out of the test log.
      int nulo = ::open("/dev/null", O_WRONLY);
      ::dup2(nulo, 1);
      ::dup2(nulo, 2);
      // -tls1_2 limits the server to that version, and -www makes it answer a GET with a status
      // page. execlp returns only when it fails, and then the child leaves through _exit without
      // running the parent's cleanup or the remaining tests.
      if (soTLS12)
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-tls1_2", "-accept",
                 aceitar.c_str(), "-cert", c.cert.c_str(), "-key", c.chave.c_str(), nullptr);
      else
        ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", aceitar.c_str(),
                 "-cert", c.cert.c_str(), "-key", c.chave.c_str(), nullptr);
      ::_exit(127);
    }
    // Espera a porta aceitar conexões.
    for (int i = 0; i < 100; ++i) {
      // A socket whose connect failed is not reused, so each try opens its own. There are up to
      // 100 tries, 50 ms apart, about 5 s in all.
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(porta_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      ::close(s);
      if (ok)
        return;
      std::this_thread::sleep_for(50ms);
    }
  }
  // Waiting after the signal collects the child, so no zombie remains and the process is gone
  // before the test continues.
  ~SServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(porta_); }
  std::string ws() const { return "wss://127.0.0.1:" + std::to_string(porta_) + "/ws"; }

private:
  std::uint16_t porta_;
  pid_t pid_ = -1;
};

} // namespace

TEST(Rede, BaseHTTP) {
  struct Caso {
    std::string entrada, saida;
  } casos[] = {
      {"wss://tavrel.exemplo:8443/ws", "https://tavrel.exemplo:8443"},
      {"ws://127.0.0.1:80/ws", "http://127.0.0.1:80"},
      {"wss://h/outro", "https://h/outro"},
      {"h.exemplo/ws", "h.exemplo"},
  };
  for (const auto &c : casos)
    EXPECT_EQ(BaseHTTP(c.entrada), c.saida) << c.entrada;
}

// The text is chosen by the error's type or code, not by its wording: wrapping with "discar" does
// not hide the type, and plain "x" maps by its code alone. Anything unclassified, the empty error
// included, gets the general text.
TEST(Rede, TextoFalhaDeRedePeloTipo) {
  struct Caso {
    Erro erro;
    std::string texto;
  } casos[] = {
      {Erro(), TextoGeral},
      {errSemCriptografia().embrulhar("discar"), TextoSemCripto},
      {errCertificado().embrulhar("discar"), TextoInterceptada},
      {Erro("x", codigoRede(FalhaRede::TLS)), TextoInterceptada},
      {Erro("x", codigoRede(FalhaRede::Resolucao)),
       "Não foi possível encontrar o servidor. Confira a internet deste computador."},
      {Erro("outra coisa"), TextoGeral},
  };
  for (const auto &c : casos)
    EXPECT_EQ(textoFalhaDeRede(c.erro), c.texto) << c.erro.texto();
}

// As falhas que o sistema dá de verdade: uma porta fechada do loopback recusa, uma que escuta
// e não responde esgota o limite curto, e um nome que não resolve a tempo também.
TEST(Rede, TextoFalhaDeRedeDeFalhasReais) {
  const std::string recusada = "O servidor não está aceitando conexões agora (pode estar "
                               "reiniciando). Tente de novo em instantes.";
  const std::string demorou =
      "O servidor demorou demais para responder. Confira a internet deste computador.";
  Fixar semFixar("");
  Mudo mudo;
  LinhaES linha;
  const std::string fechada = "127.0.0.1:" + std::to_string(portaLivre());
  auto http = [](const std::string &url, Duracao limite) {
    auto r = clienteHTTP(limite).Enviar({.metodo = "GET", .url = url});
    return r ? Erro("respondeu HTTP " + std::to_string(r->status)) : r.erro();
  };
  auto ws = [&linha](const std::string &url, Duracao prazo) {
    auto w = ConexaoWS::Discar(linha, clienteHTTP(0s), url, prazo);
    return w ? Erro("discou") : w.erro();
  };
  struct Caso {
    std::string nome;
    std::function<Erro()> falha;
    std::string texto;
  } casos[] = {
      {"http porta fechada", [&] { return http("http://" + fechada + "/", 2s); }, recusada},
      {"ws porta fechada", [&] { return ws("ws://" + fechada + "/ws", 2s); }, recusada},
      {"http sem resposta", [&] { return http("http://" + mudo.endereco() + "/", 300ms); },
       demorou},
      {"ws sem resposta", [&] { return ws("ws://" + mudo.endereco() + "/ws", 300ms); }, demorou},
      {"http nome preso", [&] { return http("http://lento.teste:1/", 300ms); }, demorou},
      {"ws nome preso", [&] { return ws("ws://lento.teste:1/ws", 300ms); }, demorou},
  };
  for (const auto &c : casos) {
    auto inicio = std::chrono::steady_clock::now();
    Erro e = c.falha();
    EXPECT_EQ(textoFalhaDeRede(e), c.texto) << c.nome << ": " << e.texto();
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1500ms) << c.nome;
  }
}

// Uma discagem presa (servidor mudo, ou nome que não resolve) desiste assim que pedem parada,
// muito antes do prazo dela.
TEST(Rede, DiscagemParaNaHora) {
  Fixar semFixar("");
  Mudo mudo;
  LinhaES linha;
  for (std::string url :
       {"ws://" + mudo.endereco() + "/ws", std::string("ws://lento.teste:1/ws")}) {
    std::stop_source parar;
    std::jthread cancelar([&] {
      std::this_thread::sleep_for(200ms);
      parar.request_stop();
    });
    auto inicio = std::chrono::steady_clock::now();
    auto w = ConexaoWS::Discar(linha, clienteHTTP(0s), url, 10s, nullptr, parar.get_token());
    auto levou = std::chrono::steady_clock::now() - inicio;
    EXPECT_FALSE(w) << url;
    EXPECT_GE(levou, 150ms) << url;
    EXPECT_LT(levou, 1s) << url;
  }
}

TEST(Rede, TentarSairDeNovoSoDesisteEm4xxDefinitivo) {
  struct Caso {
    // An error without an HTTP status means that no answer came, so it is tried again. Among the
    // 4xx cases, 408 and 429 are temporary and tried again, while 401 and 404 end the attempts.
    // Even an error carrying status 200 is repeated.
    Erro erro;
    bool deNovo;
  } casos[] = {
      {Erro("sem rede"), true},      {Erro::http("x", 200), true}, {Erro::http("x", 401), false},
      {Erro::http("x", 404), false}, {Erro::http("x", 408), true}, {Erro::http("x", 429), true},
      {Erro::http("x", 503), true},
  };
  for (const auto &c : casos)
    EXPECT_EQ(tentarSairDeNovo(c.erro), c.deNovo) << c.erro.status();
}

TEST(Rede, FalhaAoConectar) {
  // When there is a response, its status decides: 429 gives the typed Bloqueado error and 503 the
  // text with the number. Only without a response does the second argument, the network error,
  // choose the text.
  Erro b = falhaAoConectar(RespostaHTTP{429, ""}, Erro());
  EXPECT_TRUE(b.e(TipoErro::Bloqueado));
  EXPECT_EQ(b.texto(), TextoBloqueado);
  EXPECT_EQ(falhaAoConectar(RespostaHTTP{503, ""}, Erro()).texto(), textoRespostaInesperada(503));
  EXPECT_EQ(falhaAoConectar(std::nullopt, errCertificado()).texto(), TextoInterceptada);
  EXPECT_NE(textoRespostaInesperada(401).find("(HTTP 401)"), std::string::npos);
  EXPECT_NE(textoRespostaInesperada(500).find("não conseguiu responder agora (HTTP 500)"),
            std::string::npos);
}

TEST(Rede, PostarJulgaStatusECorpo) {
  teste::ServidorRoteiro srv;
  Fixar fixar(srv.certificado().digest);
  // The cases follow this order of rules: a 200 needs a token to count as success; otherwise the
  // server's own "erro" text is used, even on 429; a body without one, such as a Wi-Fi login page,
  // falls back to the text for the status.
  struct Caso {
    int status;
    std::string corpo;
    bool ok;
    std::string texto;
  } casos[] = {
      {200, R"({"token":"t1","conta":{"email":"a@b","codigo_cliente":"C"}})", true, ""},
      {401, R"({"erro":"Senha errada."})", false, "Senha errada."},
      {401, "<html>login do wi-fi</html>", false, textoRespostaInesperada(401)},
      {200, R"({"conta":{"email":"","codigo_cliente":""}})", false, textoRespostaInesperada(200)},
      {429, "", false, std::string(TextoBloqueado)},
      {429, R"({"erro":"Espere."})", false, "Espere."},
  };
  for (const auto &c : casos) {
    srv.aoPedir([&](const teste::PedidoRecebido &) {
      return teste::RespostaRoteiro{c.status, c.corpo};
    });
    // New for each case, so a token from an earlier answer cannot make a later one look right.
    protocolo::RespostaLogin r;
    // The address is passed with its "/ws" ending, which is replaced by the API path; the request
    // target checked below is just "/api/entrar".
    Erro e = postar(srv.urlBase() + "/ws", "/api/entrar", "", protocolo::Json{{"email", "a@b"}}, r);
    EXPECT_EQ(!e, c.ok) << c.corpo;
    EXPECT_EQ(e.texto(), c.texto) << c.corpo;
    if (c.ok) {
      EXPECT_EQ(r.Token, "t1");
    } else {
      // The error keeps the HTTP status even when that is 200 and only the token was absent.
      EXPECT_EQ(e.status(), c.status);
    }
  }
  auto p = srv.pedidos().back();
  EXPECT_EQ(p.metodo, "POST");
  EXPECT_EQ(p.alvo, "/api/entrar");
  EXPECT_EQ(p.cabecalhos["content-type"], "application/json");
  // An empty token sends no authorization header at all, not an empty "Bearer".
  EXPECT_EQ(p.cabecalhos.count("authorization"), 0u);
  EXPECT_EQ(p.corpo, R"({"email":"a@b"})");
}

TEST(Rede, ChamarAPICortaCorpoEMandaToken) {
  teste::ServidorRoteiro srv;
  Fixar fixar(srv.certificado().digest);
  srv.aoPedir([](const teste::PedidoRecebido &) {
    // One byte over the 65536 that are kept: the excess is cut off and the call still succeeds.
    return teste::RespostaRoteiro{200, std::string(65537, 'x')};
  });
  // With no body given, the request goes out empty but still carries the JSON content type.
  auto r = chamarAPI(srv.urlWS(), "/api/sair", "tok", std::nullopt);
  ASSERT_TRUE(r) << r.erro().texto();
  EXPECT_EQ(r->corpo.size(), 65536u);
  auto p = srv.pedidos().back();
  EXPECT_EQ(p.cabecalhos["authorization"], "Bearer tok");
  EXPECT_EQ(p.cabecalhos["content-type"], "application/json");
  EXPECT_TRUE(p.corpo.empty());
  // The space in the host makes the address unparsable, which has its own text and is not reported
  // as a network failure.
  EXPECT_EQ(chamarAPI("wss://ho st/ws", "/api/sair", "", std::nullopt).erro().texto(),
            "Endereço do servidor inválido.");
}

TEST(Rede, SemCriptografiaRecusadoAntesDeQualquerTrafego) {
  teste::ServidorRoteiro plano(false);
  Fixar fixar(std::string(64, 'a'));
  auto r = chamarAPI(plano.urlWS(), "/api/entrar", "", std::nullopt);
  EXPECT_EQ(r.erro().texto(), TextoSemCripto);
  LinhaES linha;
  auto w = ConexaoWS::Discar(linha, clienteHTTP(0s), plano.urlWS(), 2s);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.erro().e(TipoErro::SemCriptografia));
  EXPECT_EQ(textoFalhaDeRede(w.erro()), TextoSemCripto);
  EXPECT_TRUE(plano.conexoes().empty());
}

TEST(Rede, SemDigestValeAVerificacaoComum) {
  teste::ServidorRoteiro srv;
  Fixar fixar("");
  auto r = chamarAPI(srv.urlWS(), "/api/entrar", "", std::nullopt);
  EXPECT_EQ(r.erro().texto(), TextoInterceptada); // autoassinado não passa na verificação comum
  // Sem certificado fixado, endereços sem TLS são permitidos.
  teste::ServidorRoteiro plano(false);
  // A 204 without a body also counts as a completed call; chamarAPI hands the status back for its
  // caller to judge.
  plano.aoPedir([](const teste::PedidoRecebido &) { return teste::RespostaRoteiro{204, ""}; });
  auto p = chamarAPI(plano.urlWS(), "/api/sair", "", std::nullopt);
  ASSERT_TRUE(p) << p.erro().texto();
  EXPECT_EQ(p->status, 204);
}

// Um par TLS real com outro certificado: toda chamada dá o texto de interceptação.
TEST(Rede, FixacaoContraOpensslSServer) {
  auto certServidor = teste::Certificado::Gerar();
  auto outro = teste::Certificado::Gerar();
  SServer s(certServidor, false);
  LinhaES linha;
  {
    Fixar fixar(outro.digest);
    auto r = chamarAPI(s.base() + "/ws", "/api/entrar", "", std::nullopt);
    EXPECT_EQ(r.erro().texto(), TextoInterceptada);
    auto w = ConexaoWS::Discar(linha, clienteHTTP(0s), s.ws(), 5s);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.erro().e(TipoErro::Certificado));
    EXPECT_EQ(textoFalhaDeRede(w.erro()), TextoInterceptada);
  }
  {
    // Com o digest certo o aperto de mão passa (o s_server responde uma página, não a API).
    Fixar fixar("  " + [&] {
      std::string m = certServidor.digest;
      for (auto &c : m)
        c = static_cast<char>(std::toupper(c));
      return m;
    }() + "\n");
    PedidoHTTP get{.metodo = "GET", .url = s.base() + "/"};
    auto r = clienteHTTP(5s).Enviar(get);
    ASSERT_TRUE(r) << r.erro().texto();
    EXPECT_EQ(r->status, 200);
  }
  std::filesystem::remove_all(certServidor.pasta);
  std::filesystem::remove_all(outro.pasta);
}

TEST(Rede, ServidorSoTLS12Recusado) {
  auto cert = teste::Certificado::Gerar();
  SServer s(cert, true);
  // The right digest is pinned, so the refusal below comes from the TLS version alone.
  Fixar fixar(cert.digest);
  auto r = chamarAPI(s.base() + "/ws", "/api/entrar", "", std::nullopt);
  // A failed version negotiation gets the same text as a wrong certificate.
  EXPECT_EQ(r.erro().texto(), TextoInterceptada);
  std::filesystem::remove_all(cert.pasta);
}

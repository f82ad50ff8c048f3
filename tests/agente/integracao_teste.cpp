// Agentes sem janela (tavrel-agente) contra o servidor de retransmissão de verdade, por TLS
// com o certificado autoassinado dele fixado.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "protocolo/mensagens.hpp"

using namespace std::chrono_literals;
using Json = tavrel::protocolo::Json;
namespace fs = std::filesystem;

namespace {

// Processo filho com a entrada e a saída padrão em pipes; o log vai para um arquivo.
class Processo {
public:
  Processo(std::vector<std::string> args, const fs::path &log) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int l = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(l, 2);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char *> v;
      for (auto &a : args)
        v.push_back(a.data());
      v.push_back(nullptr);
      ::execv(v[0], v.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    entrada_ = in[1];
    saida_ = out[0];
  }
  ~Processo() { parar(); }

  void escrever(const std::string &linha) {
    std::string l = linha + "\n";
    [[maybe_unused]] auto n = ::write(entrada_, l.data(), l.size());
  }

  // Lê linhas JSON até uma que satisfaça f; devolve a última lida.
  template <class F> std::optional<Json> esperar(F f, std::chrono::milliseconds limite = 15s) {
    auto fim = std::chrono::steady_clock::now() + limite;
    while (std::chrono::steady_clock::now() < fim) {
      auto p = buf_.find('\n');
      if (p != std::string::npos) {
        std::string linha = buf_.substr(0, p);
        buf_.erase(0, p + 1);
        auto j = Json::parse(linha, nullptr, false);
        if (!j.is_discarded() && f(j))
          return j;
        continue;
      }
      pollfd pfd{saida_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0)
        continue;
      char b[65536];
      auto n = ::read(saida_, b, sizeof b);
      if (n <= 0)
        return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  // SIGTERM e espera o fim.
  int parar() {
    if (pid_ <= 0)
      return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    ::close(entrada_);
    ::close(saida_);
    return st;
  }

private:
  pid_t pid_ = -1;
  int entrada_ = -1, saida_ = -1;
  std::string buf_;
};

std::string executar(const std::string &cmd) {
  std::string r;
  FILE *p = ::popen(cmd.c_str(), "r");
  char b[512];
  while (std::fgets(b, sizeof b, p))
    r += b;
  ::pclose(p);
  while (!r.empty() && (r.back() == '\n' || r.back() == ' '))
    r.pop_back();
  return r;
}

class Integracao : public ::testing::Test {
protected:
  std::string servidorBin, agenteBin;
  fs::path pasta;
  std::string digest, url;
  std::unique_ptr<Processo> servidor;

  void SetUp() override {
    const char *s = std::getenv("TAVREL_SERVIDOR_BIN");
    const char *a = std::getenv("TAVREL_AGENTE_BIN");
    if (!s || !a || !*s)
      GTEST_SKIP() << "tavrel-servidor nao compilado nesta arvore";
    servidorBin = s;
    agenteBin = a;
    std::random_device rd;
    pasta = fs::temp_directory_path() / ("tavrel-integ-" + std::to_string(rd()));
    fs::create_directories(pasta);
    auto p = pasta.string();
    digest = executar(servidorBin + " certificado " + p + "/cert.pem " + p +
                      "/chave.pem localhost 2 2>/dev/null | tail -n 1");
    ASSERT_EQ(digest.size(), 64u) << digest;
    executar(servidorBin + " criar-conta tec@exemplo.br senha-boa --banco " + p + "/db >/dev/null");
    executar(servidorBin + " conexoes tec@exemplo.br 5 --banco " + p + "/db >/dev/null");
    iniciarServidor();
  }
  void TearDown() override {
    servidor.reset();
    if (!pasta.empty())
      fs::remove_all(pasta);
  }

  void iniciarServidor() {
    auto p = pasta.string();
    fs::remove(pasta / "portas");
    std::string escutar = url.empty() ? "127.0.0.1:0" : url.substr(6, url.size() - 9);
    servidor = std::make_unique<Processo>(
        std::vector<std::string>{servidorBin, "--escutar", escutar, "--certificado",
                                 p + "/cert.pem", "--chave", p + "/chave.pem", "--banco", p + "/db",
                                 "--anunciar", p + "/portas"},
        pasta / "servidor.log");
    for (int i = 0; i < 100 && !fs::exists(pasta / "portas"); ++i)
      std::this_thread::sleep_for(50ms);
    std::ifstream f(pasta / "portas");
    std::string tipo, porta;
    f >> tipo >> porta;
    ASSERT_EQ(tipo, "tls");
    url = "wss://127.0.0.1:" + porta + "/ws";
  }

  std::unique_ptr<Processo> agente(const std::string &papel, bool simulado) {
    std::vector<std::string> args{agenteBin,
                                  "--" + papel,
                                  "--pasta",
                                  (pasta / papel).string(),
                                  "--servidor",
                                  url,
                                  "--digest-certificado",
                                  digest,
                                  "--estado"};
    if (simulado)
      args.push_back("--usb-simulado");
    return std::make_unique<Processo>(args, pasta / (papel + ".log"));
  }
};

const Json *noDe(const Json &estado, const std::string &papel) {
  for (const auto &n : estado["nos"])
    if (n["papel"] == papel && n["id"] != estado["meu_id"])
      return &n;
  return nullptr;
}

} // namespace

TEST_F(Integracao, TecnicoEClienteComAparelhosSimulados) {
  auto tec = agente("tecnico", false);
  tec->escrever("entrar " + url + " tec@exemplo.br senha-boa");
  auto e = tec->esperar([](const Json &j) {
    return j.contains("conectado") && j["conectado"] == true && j["saldo"].is_object();
  });
  ASSERT_TRUE(e) << "tecnico nao conectou";
  EXPECT_EQ((*e)["saldo"]["conexoes"], 5);
  std::string codigo = (*e)["conta"]["codigo_cliente"];
  ASSERT_FALSE(codigo.empty());

  auto cli = agente("cliente", true);
  cli->escrever("codigo " + codigo);
  e = tec->esperar([](const Json &j) {
    auto n = j.contains("nos") ? noDe(j, "cliente") : nullptr;
    return n && (*n)["online"] == true && (*n)["dispositivos"].is_array() &&
           !(*n)["dispositivos"].empty();
  });
  ASSERT_TRUE(e) << "cliente nao apareceu na lista do tecnico";
  const Json &aparelhos = (*noDe(*e, "cliente"))["dispositivos"];
  std::string alvo;
  for (const auto &d : aparelhos)
    if (d["bloqueado"] == false)
      alvo = d["id"];
  ASSERT_FALSE(alvo.empty());

  cli->escrever("bloquear " + alvo + " 1");
  e = tec->esperar([&](const Json &j) {
    auto n = j.contains("nos") ? noDe(j, "cliente") : nullptr;
    if (!n || !(*n)["dispositivos"].is_array())
      return false;
    for (const auto &d : (*n)["dispositivos"])
      if (d["id"] == alvo && d["bloqueado"] == true)
        return true;
    return false;
  });
  EXPECT_TRUE(e) << "bloqueio nao chegou ao tecnico";

  // Saída com o servidor fora: fica anotada e é revogada quando ele volta.
  servidor.reset();
  tec->escrever("sair");
  ASSERT_TRUE(tec->esperar([](const Json &j) { return j.value("comando", "") == "sair"; }));
  auto pendentes = [&] {
    std::ifstream f(pasta / "tecnico" / "tecnico.json");
    auto j = Json::parse(f, nullptr, false);
    return j.is_object() && j.contains("sair_pendente") ? j["sair_pendente"].size() : 0u;
  };
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pendentes(), 1u);
  iniciarServidor();
  // A próxima entrada com sessão aceita revoga o token antigo.
  tec->escrever("entrar " + url + " tec@exemplo.br senha-boa");
  ASSERT_TRUE(tec->esperar([](const Json &j) { return j.value("conectado", false); }, 20s));
  for (int i = 0; i < 50 && pendentes() != 0; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pendentes(), 0u);

  EXPECT_EQ(cli->parar(), 0);
  EXPECT_EQ(tec->parar(), 0);
}

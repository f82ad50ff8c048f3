/*
 * Drives the program's self-update: progress throttling, the hand-over from the old process to the
 * new one, and whole updates against a loopback HTTPS server. Oferta owns that server, a fresh key
 * pair and a fake installed program, and its settings point an App at them. The App works in the
 * background and reports events to a JanelaFalsa, so tests poll with ate() before they assert. The
 * certificate digest is shared by the whole process: it has to be set before a request and cleared
 * afterwards, or the next test would inherit it.
 */
#include <fstream>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "agente/tls.hpp"
#include "apoio.hpp"
#include "app/cliente_atualizacao.hpp"
#include "app/sistema.hpp"
#include "atualizacao/atualizacao.hpp"
#include "comum/arquivo.hpp"
#include "https_teste.hpp"
#include "publicador/publicador.hpp"

namespace tavrel::teste {
namespace {

using app::App;
using Relogio = std::chrono::steady_clock;

// The limiter measures from the last call it let through, starting at t0. 100 ms is refused and
// leaves that mark alone, 200 ms passes and moves it, 300 ms is again only 100 ms away. If a
// refusal moved the mark too, steady 100 ms calls would never pass.
TEST(LimitadorProgresso, ChamadasA100msPassamUmaSimOutraNao) {
  auto t0 = Relogio::time_point{};
  app::LimitadorProgresso l(t0);
  std::vector<int> passaram;
  for (int i = 1; i <= 10; ++i)
    if (l.deixar(t0 + i * 100ms))
      passaram.push_back(i * 100);
  EXPECT_EQ(passaram, (std::vector<int>{200, 400, 600, 800, 1000}));
  // Exatamente 150 ms ainda não basta: precisa passar de 150.
  app::LimitadorProgresso exato(t0);
  EXPECT_FALSE(exato.deixar(t0 + 150ms));
  EXPECT_TRUE(exato.deixar(t0 + 151ms));
}

// The new pid pair goes first, old --apos-atualizar flags are dropped with their values, and the
// other arguments keep their order. With 7 and 9 in the old list, only 42 is left. A flag at the
// end with no value is dropped as well.
TEST(Reabertura, ArgumentosDoProcessoNovo) {
  struct Caso {
    std::vector<std::string> antes, depois;
  } casos[] = {
      {{}, {"--apos-atualizar", "42"}},
      {{"--cliente"}, {"--apos-atualizar", "42", "--cliente"}},
      {{"--apos-atualizar", "7", "--cliente"}, {"--apos-atualizar", "42", "--cliente"}},
      {{"--tecnico", "--apos-atualizar", "7", "--navegador", "--apos-atualizar", "9"},
       {"--apos-atualizar", "42", "--tecnico", "--navegador"}},
      {{"--cliente", "--apos-atualizar"}, {"--apos-atualizar", "42", "--cliente"}},
  };
  for (const auto &c : casos)
    EXPECT_EQ(app::argsDaReabertura(42, c.antes), c.depois);
}

// Processos filhos com fork e descritores herdados: só no Linux.
#ifndef _WIN32
// Um processo filho que termina depois do atraso dado.
pid_t filho(std::chrono::milliseconds atraso) {
  // _exit ends the child without running exit handlers or flushing the stdio buffers copied from
  // the test process, which could otherwise print the same output twice.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::usleep(useconds_t(atraso.count() * 1000));
    ::_exit(0);
  }
  return pid;
}

TEST(EsperarVersaoAnterior, EsperaOProcessoEApagaOAntigo) {
  PastaTeste p;
  fs::create_directories(p.raiz);
  const fs::path programa = p.raiz / "tavrel";
  std::ofstream(atualizacao::comSufixo(programa, ".antigo")) << "velho";
  auto exe = [&]() -> Resultado<fs::path> { return programa; };
  Tarefas limpeza;

  // Um pid que já acabou: volta na hora.
  pid_t acabou = filho(0ms);
  ::waitpid(acabou, nullptr, 0);
  auto t = Relogio::now();
  app::esperarVersaoAnterior({"--cliente", "--apos-atualizar", std::to_string(acabou)}, limpeza,
                             exe);
  EXPECT_LT(Relogio::now() - t, 200ms);
  EXPECT_TRUE(ate([&] { return !fs::exists(atualizacao::comSufixo(programa, ".antigo")); }));

  // Um que ainda roda: espera ele terminar.
  pid_t rodando = filho(400ms);
  t = Relogio::now();
  // The ended child stays a zombie until the waitpid below, and its pid still exists. The wait has
  // to count a zombie as finished, or this call would not return within the 5 s checked here.
  app::esperarVersaoAnterior({"--apos-atualizar", std::to_string(rodando)}, limpeza, exe);
  EXPECT_GE(Relogio::now() - t, 300ms);
  EXPECT_LT(Relogio::now() - t, 5s);
  ::waitpid(rodando, nullptr, 0);

  // Valor que não é pid: ignorado.
  t = Relogio::now();
  // -1 matters because POSIX calls such as kill and waitpid give it a wider meaning than one
  // process.
  app::esperarVersaoAnterior({"--apos-atualizar", "abc", "--apos-atualizar", "-1"}, limpeza, exe);
  EXPECT_LT(Relogio::now() - t, 200ms);
}

TEST(IniciarProcesso, ProgramaNovoSemOsDescritoresDesteEFalhaDeInicio) {
  PastaTeste p;
  fs::create_directories(p.raiz);
  int fd = ::open("/dev/null", O_RDONLY); // sem O_CLOEXEC, como uma trava de instância
  ASSERT_GE(fd, 3);
  const fs::path saida = p.raiz / "saida";
  // The new shell looks for the number in its own descriptor table and leaves the answer in a
  // file, which the test can poll for.
  const std::string script = "if [ -e /proc/self/fd/" + std::to_string(fd) +
                             " ]; then echo herdou > " + saida.string() + "; else echo limpo > " +
                             saida.string() + "; fi";
  EXPECT_FALSE(app::iniciarProcesso("/bin/sh", {"-c", script}));
  EXPECT_TRUE(ate([&] { return lerArquivo(saida).ok(); }));
  EXPECT_EQ(*lerArquivo(saida), "limpo\n");
  ::close(fd);
  EXPECT_TRUE(app::iniciarProcesso(p.raiz / "nao-existe", {}));
}
#endif

// Servidor HTTPS de loopback com um manifesto assinado por chaves deste teste.
struct Oferta {
  ServidorHTTPS srv;
  publicador::ParDeChaves chaves = *publicador::GerarChaves();
  std::string novo = std::string(300000, 'n') + "programa novo";
  PastaTeste p;
  fs::path programa;

  Oferta() {
    agente::DefinirDigestCertificado(srv.digest());
    fs::create_directories(p.raiz);
    // Com .exe: no Windows "tavrel" e a pasta "Tavrel" seriam o mesmo nome.
    programa = p.raiz / "tavrel.exe";
    std::ofstream(programa) << "programa velho";
  }
  ~Oferta() { agente::DefinirDigestCertificado(""); }

  std::string servidor() const { return "wss://" + srv.base().substr(8) + "/ws"; }

  // With no sha the manifest carries the real hash of novo. A given sha goes in unchanged and is
  // still signed with the right key, so only the comparison with the downloaded bytes can fail.
  void oferecer(const std::string &versao, std::string sha = {}) {
    atualizacao::Arquivo a{"tavrel-novo", sha, std::int64_t(novo.size())};
    if (a.SHA256.empty()) {
      fs::path f = p.raiz / "fonte";
      std::ofstream(f) << novo;
      a.SHA256 = publicador::Descrever(f)->SHA256;
    }
    auto m = *publicador::Manifesto(versao, "2026-12-17T10:00:00Z", "app", a);
    srv.definir("/atualizacao/manifesto", {200, *publicador::Assinar(chaves.privadaPem, m)});
    srv.definir("/atualizacao/tavrel-novo", {200, novo});
  }
  void retirar() { srv.definir("/atualizacao/manifesto", {404, "nao encontrado"}); }

  // The public key matches the private one used in oferecer. The arguments already hold a pid
  // pair, 77, which a reopening has to replace. The exeAtual lambda keeps a pointer to this
  // Oferta, so the Oferta must outlive an App made from these settings.
  app::Ajustes ajustes(std::string versao = "0.1.0") {
    auto a = teste::ajustes(p.pasta, std::move(versao), servidor());
    a.construcao.ChaveAtualizacao = chaves.publicaHex;
    a.argumentos = {"--cliente", "--apos-atualizar", "77"};
    a.exeAtual = [this]() -> Resultado<fs::path> { return programa; };
    return a;
  }
};

// Only neighbouring repeats are merged: baixando, baixando, instalando becomes baixando,
// instalando. The checks then don't depend on how many progress events got through.
std::vector<std::string> fases(JanelaFalsa &j) {
  std::vector<std::string> r;
  for (const auto &e : j.de("atualizacao"))
    if (r.empty() || r.back() != e["fase"])
      r.push_back(e["fase"]);
  return r;
}

TEST(Atualizacao, VersaoDevNuncaPergunta) {
  Oferta o;
  o.oferecer("0.2.0");
  auto a = o.ajustes("dev");
  a.periodoProcura = 50ms;
  JanelaFalsa j;
  auto app = novoApp("tecnico", std::move(a));
  app->startup(j);
  ASSERT_TRUE(ate([&] { return !j.de("estado").empty(); }));
  EXPECT_EQ(app->AtualizarAgora(), "");
  std::this_thread::sleep_for(400ms); // várias voltas da procura periódica
  // Neither the start, nor the manual request, nor about eight periods of 50 ms may reach the
  // server, so the version is tested before a manifest is fetched.
  EXPECT_EQ(o.srv.pedidos(), 0);
  EXPECT_EQ(app->Atualizacao().Fase, "");
  EXPECT_EQ(*lerArquivo(o.programa), "programa velho");
}

TEST(Atualizacao, SemManifestoOAgenteComecaLogo) {
  Oferta o;
  JanelaFalsa j;
  auto app = novoApp("cliente", o.ajustes());
  auto t = Relogio::now();
  app->startup(j);
  ASSERT_TRUE(ate([&] { return !j.de("estado").empty(); }));
  EXPECT_LT(Relogio::now() - t, 3s);
  EXPECT_EQ(o.srv.pedidos(), 1);
  EXPECT_TRUE(j.de("atualizacao").empty());
  auto e = app->Atualizacao();
  EXPECT_EQ(e.Fase, "");
  EXPECT_EQ(e.Atual, "0.1.0");
}

TEST(Atualizacao, InstalaReabreEFechaSemLigarOAgente) {
  Oferta o;
  o.oferecer("0.2.0");
  std::vector<std::pair<fs::path, std::vector<std::string>>> iniciados;
  auto a = o.ajustes();
  // Takes the place of starting a process: it records the call and returns an empty Erro, which
  // means success. iniciados is captured by reference, so it is declared before the App and
  // outlives it.
  a.iniciar = [&](const fs::path &prog, const std::vector<std::string> &args) {
    iniciados.emplace_back(prog, args);
    return Erro();
  };
  JanelaFalsa j;
  auto app = novoApp("cliente", std::move(a));
  app->startup(j);
  ASSERT_TRUE(ate([&] { return j.fechou() == 1; }));
  ASSERT_EQ(iniciados.size(), 1u);
  EXPECT_EQ(iniciados[0].first, o.programa);
  // This process's own pid replaces 77, because the new program has to wait for this one to end.
  EXPECT_EQ(iniciados[0].second, (std::vector<std::string>{
                                     "--apos-atualizar", std::to_string(::getpid()), "--cliente"}));
  EXPECT_EQ(*lerArquivo(o.programa), o.novo);
  EXPECT_EQ(*lerArquivo(atualizacao::comSufixo(o.programa, ".antigo")), "programa velho");
  EXPECT_EQ(fases(j), (std::vector<std::string>{"baixando", "instalando"}));
  auto eventos = j.de("atualizacao");
  EXPECT_EQ(eventos.front()["versao"], "0.2.0");
  EXPECT_EQ(eventos.front()["progresso"], 0.0);
  EXPECT_EQ(eventos.back()["progresso"], 1.0);
  EXPECT_EQ(eventos.back()["atual"], "0.1.0");
  // Something that must not happen cannot be polled for, so the agent gets 200 ms in which it
  // could appear.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(j.de("estado").empty()); // o agente não começou
}

// The two cases fail on either side of the swap. When the launch fails, the new file is already in
// place, so the old one is brought back and the new one is kept as .falhou. When the hash does not
// match, nothing is swapped and no .falhou appears. Both times the window stays open and the agent
// starts.
TEST(Atualizacao, FalhasDepoisDeAcharAVersaoViramFaseErro) {
  struct Caso {
    std::string nome, sha;
    Erro inicio;
    std::string erro, programa, falhou;
  } casos[] = {
      {"programa novo nao abre", "", Erro("sem permissao"),
       "Não foi possível atualizar para a versão 0.2.0: sem permissao", "programa velho", "novo"},
      {"arquivo nao confere", std::string(64, '0'), Erro(),
       "Não foi possível atualizar para a versão 0.2.0: arquivo baixado nao confere com o "
       "manifesto assinado (recusado)",
       "programa velho", ""},
  };
  for (const auto &c : casos) {
    Oferta o;
    o.oferecer("0.2.0", c.sha);
    auto a = o.ajustes();
    a.iniciar = [&](const fs::path &, const std::vector<std::string> &) { return c.inicio; };
    JanelaFalsa j;
    auto app = novoApp("cliente", std::move(a));
    app->startup(j);
    // Depois da falha o agente começa.
    ASSERT_TRUE(ate([&] { return !j.de("estado").empty(); })) << c.nome;
    auto e = app->Atualizacao();
    EXPECT_EQ(e.Fase, "erro") << c.nome;
    EXPECT_EQ(e.Versao, "0.2.0") << c.nome;
    EXPECT_EQ(e.Erro, c.erro) << c.nome;
    EXPECT_EQ(e.Progresso, 0) << c.nome;
    EXPECT_EQ(j.de("atualizacao").back()["fase"], "erro") << c.nome;
    EXPECT_EQ(*lerArquivo(o.programa), c.programa) << c.nome;
    const fs::path falhou = atualizacao::comSufixo(o.programa, ".falhou");
    if (c.falhou.empty()) {
      EXPECT_FALSE(fs::exists(falhou)) << c.nome;
    } else {
      EXPECT_EQ(*lerArquivo(falhou), o.novo) << c.nome;
    }
    EXPECT_FALSE(fs::exists(atualizacao::comSufixo(o.programa, ".novo"))) << c.nome;
    EXPECT_EQ(j.fechou(), 0) << c.nome;
  }
}

TEST(Atualizacao, ProcuraPeriodicaSoAnunciaNoTecnico) {
  Oferta o;
  auto a = o.ajustes();
  a.periodoProcura = 100ms;
  JanelaFalsa jc, jt;
  auto cliente = novoApp("cliente", a);
  auto tecnico = novoApp("tecnico", a);
  cliente->startup(jc);
  tecnico->startup(jt);
  ASSERT_TRUE(ate([&] { return !jc.de("estado").empty() && !jt.de("estado").empty(); }));
  // The offer appears only after both have started. Had it been there before, the client would
  // have installed it at the start instead of leaving it to the periodic search.
  o.oferecer("0.2.0");
  ASSERT_TRUE(ate([&] { return tecnico->Atualizacao().Fase == "disponivel"; }));
  EXPECT_EQ(tecnico->Atualizacao().Versao, "0.2.0");
  EXPECT_EQ(jt.de("atualizacao").back()["fase"], "disponivel");
  EXPECT_EQ(cliente->Atualizacao().Fase, "");
  EXPECT_EQ(*lerArquivo(o.programa), "programa velho"); // anunciar não baixa

  // A oferta sumiu antes do clique: nada acontece e a barra continua.
  tecnico.reset(); // sem a procura periódica no meio
  auto b = o.ajustes();
  auto so = novoApp("tecnico", b);
  so->mudarAtualizacao([](app::EstadoAtualizacao &e) {
    e.Fase = "disponivel";
    e.Versao = "0.2.0";
  });
  o.retirar();
  int antes = o.srv.pedidos();
  // The empty answer says nothing about the outcome, since the work goes on in the background: the
  // test waits for the request to arrive and then leaves 100 ms for a change to show.
  EXPECT_EQ(so->AtualizarAgora(), "");
  ASSERT_TRUE(ate([&] { return o.srv.pedidos() > antes; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(so->Atualizacao().Fase, "disponivel");
  EXPECT_EQ(*lerArquivo(o.programa), "programa velho");
}

TEST(ClienteAtualizacao, SoHttpsECertificadoFixado) {
  ServidorHTTPS srv;
  srv.definir("/x", {200, "corpo"});
  agente::DefinirDigestCertificado(srv.digest());
  {
    auto c = app::clienteAtualizacao(5s);
    auto r = c->Get(srv.base() + "/x");
    ASSERT_TRUE(r) << r.erro().texto();
    EXPECT_EQ((*r)->Status(), 200);
    char buf[64];
    auto n = (*r)->Ler(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "corpo");
    // SemCriptografia, and not a connection error, shows that the scheme itself was refused.
    auto http = c->Get("http://127.0.0.1:1/x");
    EXPECT_TRUE(http.erro().e(TipoErro::SemCriptografia));
  }
  agente::DefinirDigestCertificado(std::string(64, 'a'));
  auto outro = app::clienteAtualizacao(5s)->Get(srv.base() + "/x");
  EXPECT_TRUE(outro.erro().e(TipoErro::Certificado)) << outro.erro().texto();
  agente::DefinirDigestCertificado("");
  // Um pedido de parada interrompe a espera pela rede.
  std::stop_source parar;
  parar.request_stop();
  EXPECT_FALSE(app::clienteAtualizacao(5s, parar.get_token())->Get(srv.base() + "/x"));
}

} // namespace
} // namespace tavrel::teste

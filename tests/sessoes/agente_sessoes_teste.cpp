// Sessões de aparelho de um Agente de verdade, em processo: compartilhamento com a captura
// simulada, uso com uma ferramenta USB/IP falsa (script sh) e a parada de tudo. O servidor de
// roteiro só recusa os túneis e recebe os diagnósticos.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "../agente/ambiente.hpp"
#include "../agente/roteiro.hpp"
#include "../agente/servicos_falsos.hpp"
#include "agente/compartilhamento.hpp"
#include "agente/usbiplocal.hpp"
#include "agente/uso.hpp"
#include "comum/log.hpp"
#include "retomavel/memoria.hpp"
#include "usbdk/simulado.hpp"
#include "usbip/conexao_tcp.hpp"

using namespace tavrel;
using namespace tavrel::agente;
using namespace std::chrono_literals;
using teste::Ambiente;
using teste::ate;

namespace {

namespace fs = std::filesystem;

const std::string Serial = usbdk::simulado::IdSerial;
const std::string NomeSerial = "Porta Serial de Teste";

// A ferramenta falsa anota cada chamada em "argumentos"; o attach faz o que o teste puser em
// "attach.sh". TAVREL_USBIP é definida antes de main, quando ainda não há outras linhas.
struct FerramentaFalsa {
  fs::path pasta;
  // Runs while the global object is built. The script logs its arguments, answers detach with
  // success and otherwise sources attach.sh inside the same shell, so that snippet still sees the
  // tool's own "$*" and its exit code becomes the tool's.
  FerramentaFalsa() {
    // The pid keeps test processes running side by side from sharing one folder and mixing their
    // recorded calls.
    pasta = fs::temp_directory_path() / ("tavrel-usbip-falso-" + std::to_string(::getpid()));
    fs::create_directories(pasta);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it gets its permissions or is run.
    std::ofstream(pasta / "usbip") << "#!/bin/sh\n"
                                      "d=$(dirname \"$0\")\n"
                                      "echo \"$*\" >> \"$d/argumentos\"\n"
                                      "[ \"$1\" = detach ] && exit 0\n"
                                      ". \"$d/attach.sh\"\n";
    // A freshly created file has no execute bit, and the tool is started as a program.
    fs::permissions(pasta / "usbip", fs::perms::owner_all);
    ::setenv("TAVREL_USBIP", (pasta / "usbip").c_str(), 1);
  }
  ~FerramentaFalsa() {
    // With an error_code, remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }
  // Sets what the next attach does and forgets earlier calls, so each case counts its own from
  // zero. Call it before plugar, since the tool reads attach.sh when it runs.
  void attach(const std::string &script) {
    std::ofstream(pasta / "attach.sh") << script << "\n";
    // Removing a file that does not exist is not an error here, so the first case needs no special
    // treatment.
    fs::remove(pasta / "argumentos");
  }
  // One entry per run of the tool, arguments joined by single spaces, such as "detach -p 2".
  // Before the first run the file is missing, the stream fails to open and the result is empty.
  std::vector<std::string> chamadas() const {
    std::ifstream f(pasta / "argumentos");
    std::vector<std::string> v;
    for (std::string l; std::getline(f, l);)
      v.push_back(l);
    return v;
  }
};
FerramentaFalsa ferramenta;

// O log do processo num arquivo que o teste lê.
class CapturaLog {
public:
  // Redirects the process-wide log, so only one capture can be in effect at a time.
  CapturaLog() {
    // The pid separates processes and the counter separates captures inside one process, giving
    // for example tavrel-log-4321-1 and then tavrel-log-4321-2.
    caminho_ = fs::temp_directory_path() /
               ("tavrel-log-" + std::to_string(::getpid()) + "-" + std::to_string(++contador_));
    f_ = std::fopen(caminho_.c_str(), "w+");
    definirSaidaLog(f_);
  }
  ~CapturaLog() {
    // The log must let go of f_ before it is closed; a line logged in between would otherwise be
    // written to a closed FILE.
    definirSaidaLog(nullptr);
    std::fclose(f_);
    std::error_code ec;
    fs::remove(caminho_, ec);
  }
  // Opens the path again on each call instead of rewinding f_, so reading never moves the position
  // the log is writing at.
  std::string texto() const {
    std::ifstream f(caminho_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool tem(const std::string &trecho) const { return texto().find(trecho) != std::string::npos; }
  // Polls until the text shows up, for lines logged by other threads. The text is tested before
  // the clock, so a line already present succeeds whatever the limit.
  bool esperar(const std::string &trecho, std::chrono::milliseconds limite = 5s) const {
    auto fim = std::chrono::steady_clock::now() + limite;
    while (!tem(trecho)) {
      if (std::chrono::steady_clock::now() > fim)
        return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

private:
  static inline int contador_ = 0;
  fs::path caminho_;
  std::FILE *f_;
};

// Only waits; it neither takes the result nor stops the task. A future from std::async still
// blocks in its destructor until the task ends, so a false here does not free the test from a task
// that hangs.
template <class T> bool terminou(std::future<T> &f, std::chrono::milliseconds limite = 3s) {
  return f.wait_for(limite) == std::future_status::ready;
}

usbenum::ResultadoVirtual virtualOk() { return {.encontrado = true}; }

// Shortens the wait between checks of the virtual device, on top of the already fast test
// deadlines.
Prazos prazosCurtos() {
  auto p = teste::prazosRapidos();
  p.verificarVirtual = 20ms;
  return p;
}

// Fixture shared by the session tests. Members are destroyed in reverse order, so the environments
// go first, then the log capture, and the scripted server last, after nothing can call it any
// more.
class SessoesAgente : public ::testing::Test {
protected:
  teste::ServidorRoteiro srv{false};
  CapturaLog log;
  std::vector<std::unique_ptr<Ambiente>> ambientes;

  // Every WebSocket is refused with 404 by default; a test that needs a real control session lifts
  // this with recusarWS(0).
  void SetUp() override { srv.recusarWS(404); }
  // Para tudo e espera as tarefas de fundo soltarem o agente antes de o servidor sumir.
  void TearDown() override {
    for (auto &a : ambientes) {
      // A use count of 1 means that only the Ambiente still holds the agent. Background tasks keep
      // their own references, so this is how the end of the last one is seen.
      a->agente->PararTudo();
      EXPECT_TRUE(ate([&] { return a->agente.use_count() == 1; }, 15s));
    }
    ambientes.clear();
    // The capture delay is global to the process. Resetting it here also covers a test that
    // stopped early at a failed ASSERT, because TearDown still runs.
    usbdk::simulado::DefinirAtrasoCaptura(0ms);
  }

  // The returned reference stays valid until TearDown clears ambientes: the vector holds
  // unique_ptrs, so adding another environment moves the pointers and not the agents.
  Agente &novo(const std::string &papel, Prazos p = prazosCurtos()) {
    ambientes.push_back(std::make_unique<Ambiente>(papel, srv.urlWS(), "CRED1234", p));
    auto &a = *ambientes.back();
    // O aparelho serial simulado na lista local, com um nome para os textos da parada.
    a.definirLista({{Serial, NomeSerial, "Porta", "Ports", "1209", "7A01", "usbser"}});
    // The list has to be set before this scan, which is what brings the simulated device and its
    // name into the agent's state.
    AcessoTeste::varrer(*a.agente);
    // Replaces the lookup of the virtual device with one that finds it healthy, so no test depends
    // on what is plugged into the machine.
    a.agente->VerificarVirtual = [](const std::string &, const std::string &) {
      return virtualOk();
    };
    return *a.agente;
  }

  std::vector<teste::PedidoRecebido> diagnosticos() const {
    std::vector<teste::PedidoRecebido> v;
    for (auto &p : srv.pedidos())
      if (p.alvo == "/api/diagnostico")
        v.push_back(p);
    return v;
  }
};

// ---- Partes puras ----

usbdk::Info infoUsbDk(const std::string &dev, const std::string &inst, std::uint8_t serie) {
  // The serie argument fills the descriptor's serial number index: 0 describes a device without a
  // serial number, and a nonzero value, such as the 3 used below, one that has it.
  std::array<std::uint8_t, 18> d = {18,   1,    0,    2, 0, 0, 0, 64,    0x34,
                                    0x12, 0x78, 0x56, 0, 1, 1, 2, serie, 1};
  return usbdk::montarInfo(dev, inst, 1, usbdk::VelocidadeAlta, d);
}

// An exact id wins, ignoring case. Failing that, a device of the same model without a serial
// number is accepted if it is the only one. For 5&2222&0&1 against ABC (with serial) and
// 6&1A2B&0&2 (without), ABC is ruled out and the second is chosen; with two such devices the
// result is an error, not a guess.
TEST(AcharNaLista, ExatoOuUnicoSemNumeroDeSerie) {
  const std::string base = "USB\\VID_1234&PID_5678";
  const auto comSerie = infoUsbDk(base, "ABC", 3);
  const auto semSerie = infoUsbDk(base, "6&1A2B&0&2", 0);
  const auto outroSem = infoUsbDk(base, "6&9F9F&0&4", 0);
  const auto outroModelo = infoUsbDk("USB\\VID_AAAA&PID_BBBB", "5&2222&0&1", 0);
  const std::string naoAchou = "aparelho nao encontrado (foi desplugado?)";
  const std::string dois = "ha mais de um aparelho igual sem numero de serie; deixe so um plugado";
  struct Caso {
    std::string nome;
    std::vector<usbdk::Info> lista;
    std::string id;
    std::string instancia; // a esperada, ou vazio quando dá erro
    std::string erro;
  } casos[] = {
      {"exato sem diferenca de maiusculas",
       {semSerie, comSerie},
       "usb\\vid_1234&pid_5678\\abc",
       "ABC",
       ""},
      {"exato vence os candidatos", {semSerie, outroSem}, base + "\\6&9f9f&0&4", "6&9F9F&0&4", ""},
      {"instancia do Windows diferente: unico sem serie",
       {comSerie, semSerie},
       base + "\\5&2222&0&1",
       "6&1A2B&0&2",
       ""},
      {"aparelho com serie nao e candidato",
       {comSerie, outroModelo},
       base + "\\5&2222&0&1",
       "",
       naoAchou},
      {"lista vazia", {}, base + "\\ABC", "", naoAchou},
      {"dois sem serie", {semSerie, outroSem}, base + "\\5&2222&0&1", "", dois},
  };
  for (const auto &k : casos) {
    SCOPED_TRACE(k.nome);
    auto r = acharNaLista(k.lista, k.id);
    // An empty erro selects the success branch, so the empty instancia of the failing cases is
    // never compared.
    if (k.erro.empty()) {
      ASSERT_TRUE(r) << r.erro().texto();
      EXPECT_EQ(r->InstanceID, k.instancia);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.erro().texto(), k.erro);
    }
  }
}

// The serial is the last part of the id, and is used only when it is purely alphanumeric and at
// most 15 characters long: ABCDEFGHIJ12345 passes and ABCDEFGHIJ123456 gives an empty string.
// Anything else counts as having no serial.
TEST(UsbipLocal, SerieEArgumentos) {
  struct Caso {
    std::string id, serie;
  } casos[] = {
      {"USB\\VID_1209&PID_7A01\\TAVSIM0001", "TAVSIM0001"},
      {"USB\\VID_1209&PID_7A03\\5&2C3D4E&0&3", ""},             // parte de instância do Windows
      {"USB\\VID_1&PID_2\\ABCDEFGHIJ12345", "ABCDEFGHIJ12345"}, // 15
      {"USB\\VID_1&PID_2\\ABCDEFGHIJ123456", ""},               // 16
      {"USB\\VID_1&PID_2\\", ""},
      {"SEMBARRA", ""},
      {"", ""},
      {"USB\\VID_1&PID_2\\AB-CD", ""},
  };
  for (const auto &k : casos)
    EXPECT_EQ(serieUsbip(k.id), k.serie) << k.id;

  using V = std::vector<std::string>;
  // The -t option with the local TCP port comes before the attach command, the position
  // AttachComFerramentaFalsa relies on when it reads the port back.
  const V base = {"-t", "4321", "attach", "-r", "127.0.0.1", "-b", "1-1", "--once"};
  V comSerie = base;
  comSerie.insert(comSerie.end(), {"--serial", "TAVSIM0001"});
  EXPECT_EQ(argumentosAttach(4321, "TAVSIM0001"), comSerie);
  EXPECT_EQ(argumentosAttach(4321, ""), base);
  EXPECT_EQ(argumentosDetach(3), (V{"detach", "-p", "3"}));
}

TEST(UsbipLocal, PortaNaListagemDoLinux) {
  const std::string listagem = "Imported USB devices\n"
                               "====================\n"
                               "Port 00: <Port in Use> at Full Speed(12Mbps)\n"
                               "       unknown vendor : unknown product (1209:7a01)\n"
                               "       3-1 -> usbip://127.0.0.1:40001/1-1\n"
                               "           -> remote bus/dev 001/002\n"
                               "Port 08: <Port in Use> at High Speed(480Mbps)\n"
                               "       unknown vendor : unknown product (1209:7a02)\n"
                               "       3-2 -> usbip://127.0.0.1:40002/1-1\n"
                               "           -> remote bus/dev 001/003\n";
  EXPECT_EQ(portaNaListagem(listagem, 40001), 0);
  // "Port 08" must be read as decimal; the leading zero does not make it octal.
  EXPECT_EQ(portaNaListagem(listagem, 40002), 8);
  EXPECT_EQ(portaNaListagem(listagem, 4000), -1); // prefixo de outra porta não conta
  EXPECT_EQ(portaNaListagem(listagem, 50000), -1);
  EXPECT_EQ(portaNaListagem("Imported USB devices\n====================\n", 40001), -1);
}

// ---- Uso (lado do técnico) ----

const std::string TextoDriver = "o driver do técnico (usbip-win2) não está carregado neste PC: "
                                "rode o instalador do técnico e reinicie o computador";

// Adapts a check without arguments to the signature Uso expects, dropping the VID and PID. The
// default finds a healthy device, so the check that follows a successful plug raises no notice of
// its own.
Uso::Opcoes opcoesRapidas(std::function<usbenum::ResultadoVirtual()> verificar = virtualOk) {
  return {
      .verificar = [verificar](const std::string &, const std::string &) { return verificar(); },
      .esperaVerificar = 20ms};
}

// Follows plugar from the tool's output to its effects. Success records the virtual port; failure
// warns the user, asks the server to end the session and closes the local listener. Only an
// unknown --serial option is worth a second attempt, and only when the first one sent a serial.
TEST_F(SessoesAgente, AttachComFerramentaFalsa) {
  const std::string teclado = usbdk::simulado::IdTeclado; // sem número de série
  struct Caso {
    std::string nome, id, script;
    int tentativas;
    bool ultimaComSerial;
    int porta;         // 0: falhou
    std::string aviso; // falhas
  } casos[] = {
      {"serial desconhecido: repete sem ele", Serial,
       "case \"$*\" in *--serial*) echo \"usbip: unrecognized option '--serial'\"; exit 1;; esac\n"
       "echo \"succesfully attached to port 2\"",
       2, false, 2, ""},
      {"sem serie nao repete", teclado, "echo \"usbip: unrecognized option '--serial'\"; exit 1", 1,
       false, 0, "usbip-win2 recusou: usbip: unrecognized option '--serial'"},
      {"driver nao carregado", Serial, "echo 'usbip: error: VHCI device not found'; exit 1", 1,
       true, 0, TextoDriver},
      {"outra recusa, aparada", Serial, "printf '\\n  usbip: error: 1-1 ocupado \\t\\n\\n'; exit 1",
       1, true, 0, "usbip-win2 recusou: usbip: error: 1-1 ocupado"},
      {"saida sem porta", Serial, "echo feito", 1, true, 0, "usbip-win2 recusou: feito"},
  };
  for (const auto &k : casos) {
    SCOPED_TRACE(k.nome);
    // Must come before plugar; it also clears the calls of the previous case.
    ferramenta.attach(k.script);
    teste::ServicosFalsos servicos;
    auto u = Uso::Novo(servicos, "s-uso", "no1", k.id, opcoesRapidas());
    u->plugar();

    auto chamadas = ferramenta.chamadas();
    // Fatal on a mismatch, because back() and chamadas[0] below need at least one recorded call.
    ASSERT_EQ(int(chamadas.size()), k.tentativas);
    // In the first case the retry dropped --serial, so the last call lacks it; the keyboard has no
    // serial and never sent it.
    EXPECT_EQ(chamadas.back().find("--serial") != std::string::npos, k.ultimaComSerial);
    EXPECT_EQ(u->porta(), k.porta);
    auto mensagens = servicos.mensagens();
    // Zero means nothing was plugged. The only successful case uses port 2, which is why the
    // message below can name it literally.
    if (k.porta) {
      EXPECT_TRUE(log.tem("aparelho " + k.id + " plugado na porta virtual 2"));
      EXPECT_TRUE(servicos.avisos().empty());
      EXPECT_TRUE(mensagens.empty());
    } else {
      EXPECT_TRUE(log.tem("nao foi possivel plugar " + k.id + ": " + k.aviso));
      EXPECT_EQ(servicos.avisos(), std::vector<std::string>{k.aviso});
      // A falha pede ao servidor o fim da sessão.
      ASSERT_EQ(mensagens.size(), 1u);
      EXPECT_EQ(mensagens[0].Tipo, "desconectar");
      EXPECT_EQ(mensagens[0].No, "no1");
      EXPECT_EQ(mensagens[0].Dispositivo, k.id);
      // A escuta local fecha junto com a falha.
      std::smatch m;
      // The listening port is known only to Uso and the tool, so it is recovered from the -t
      // argument of the recorded call.
      ASSERT_TRUE(std::regex_search(chamadas[0], m, std::regex("-t (\\d+) ")));
      EXPECT_FALSE(usbip::ConectarTCP("127.0.0.1", std::uint16_t(std::stoi(m[1]))));
    }
    u->parar();
    // Both sides are compared as booleans: after a plug on port 2 the last call must be the
    // detach, and after a failure it must still be the attach, since there is no port to release.
    EXPECT_EQ(ferramenta.chamadas().back() == "detach -p 2", k.porta == 2);
  }
}

// Covers a stop that arrives while the tool is still running. parar cannot detach a port it does
// not know yet, so the pending plugar has to do it once the tool reports the port.
TEST_F(SessoesAgente, PararDuranteOAttachDesplugaAPortaQueChegaDepois) {
  // The sleep opens the window in which parar runs; the port is printed only afterwards.
  ferramenta.attach("sleep 1; echo 'port 3'");
  teste::ServicosFalsos servicos;
  auto u = Uso::Novo(servicos, "s-lento", "no1", Serial, opcoesRapidas());
  // plugar blocks until the tool exits, so it needs its own thread for parar to overlap it.
  auto attach = std::async(std::launch::async, [&] { u->plugar(); });
  ASSERT_TRUE(u->esperarCliente(5s));
  // A ferramenta anotou o attach e dorme antes de dizer a porta.
  ASSERT_TRUE(ate([] { return ferramenta.chamadas().size() == 1; }));

  u->parar();
  EXPECT_TRUE(log.tem("aparelho " + Serial + " desplugado deste PC"));
  EXPECT_EQ(ferramenta.chamadas().size(), 1u); // nada para desplugar ainda

  // Waiting for plugar first guarantees that the late detach is already recorded when the calls
  // are read.
  ASSERT_TRUE(terminou(attach, 5s));
  auto chamadas = ferramenta.chamadas();
  ASSERT_EQ(chamadas.size(), 2u);
  EXPECT_EQ(chamadas[1], "detach -p 3");
  EXPECT_FALSE(log.tem("plugado na porta virtual"));
  // The late port 3 is released without ever being kept as the port of this use.
  EXPECT_EQ(u->porta(), 0);
}

// Só a ferramenta conecta; cada conexão dela vira um túnel com o canal seguinte, que leva os
// bytes ao outro lado da sessão e acaba com a conexão.
TEST_F(SessoesAgente, ConexaoLocalDeOutroProcessoERecusadaSemGastarCanal) {
  teste::ServicosFalsos servicos;
  // O outro lado do túnel: um fluxo do teste ligado em memória à discagem do uso.
  auto outro = retomavel::Fluxo::Novo(60s);
  // Dials happen outside the test's thread, so the list is shared between threads.
  std::mutex mu;
  std::vector<std::string> discagens; // guardado por mu
  servicos.discar =
      [&](const std::string &sessao, std::int64_t canal,
          const std::string &lado) -> Resultado<std::shared_ptr<retomavel::Transporte>> {
    auto par = retomavel::criarParMemoria();
    // Connecting the far end runs as a task, so the dial hands back its half of the pair without
    // waiting for it.
    servicos.tarefas.rodar([outro, b = par.b](std::stop_token) { (void)outro->Conectar(b); });
    std::lock_guard t(mu);
    discagens.push_back(sessao + " " + std::to_string(canal) + " " + lado);
    return std::shared_ptr<retomavel::Transporte>(par.a);
  };
  auto u = Uso::Novo(servicos, "s-local", "no1", Serial, opcoesRapidas());
  // O "cliente USB/IP iniciado" é este processo.
  u->clienteIniciado(::getpid());
  // Opens only the listener, without running the tool; the returned port is the one the
  // connections below use.
  auto escuta = u->escutar();
  ASSERT_TRUE(escuta) << escuta.erro().texto();
  const std::uint16_t porta = *escuta;

  // The shell is a separate process, so its connection has a pid other than the accepted one. The
  // sleep keeps that process and its socket alive while the owner is looked up, and /dev/tcp is a
  // feature of bash, not of plain sh.
  std::string cmd = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(porta) + "; sleep 1'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string prefixo = "conexao local RECUSADA no aparelho " + Serial + " (pid ";
  ASSERT_TRUE(log.esperar(prefixo));
  std::smatch m;
  std::string texto = log.texto();
  // The pattern cannot cross a line break, so the pid captured belongs to the refusal itself. It
  // must be the child's and not this process's.
  ASSERT_TRUE(std::regex_search(texto, m, std::regex("RECUSADA[^\\n]*\\(pid (\\d+), <nil>\\)")));
  EXPECT_NE(std::stoi(m[1]), ::getpid());
  // A refused connection uses up no channel number, so the accepted one below gets channel 1, as
  // the recorded dial confirms.
  EXPECT_EQ(u->canais(), 0);

  auto propria = usbip::ConectarTCP("127.0.0.1", porta);
  ASSERT_TRUE(propria);
  // The connection is accepted on another thread, so the tunnel may appear slightly after the
  // connect returns.
  ASSERT_TRUE(ate([&] { return u->tuneis() == 1; }));
  EXPECT_EQ(u->canais(), 1);
  const std::string ida = "da ferramenta para o cliente";
  ASSERT_TRUE(
      (*propria)->Write(std::span(reinterpret_cast<const std::uint8_t *>(ida.data()), ida.size())));
  std::string lido(ida.size(), '\0');
  // Read may deliver fewer bytes than asked for, so the loop continues from n until the whole
  // message has arrived.
  for (std::size_t n = 0; n < lido.size();) {
    auto r =
        outro->Read(std::span(reinterpret_cast<std::uint8_t *>(lido.data()) + n, lido.size() - n));
    ASSERT_TRUE(r);
    n += *r;
  }
  EXPECT_EQ(lido, ida);
  {
    std::lock_guard t(mu);
    EXPECT_EQ(discagens.at(0), "s-local 1 tecnico");
  }
  // O fim da conexão local encerra o túnel e tira o fluxo do uso.
  (*propria)->Close();
  EXPECT_TRUE(ate([&] { return u->tuneis() == 0; }));
  // O parar fecha a escuta antes de voltar.
  u->parar();
  EXPECT_FALSE(usbip::ConectarTCP("127.0.0.1", porta));
  outro->Close();
}

// Asks for the virtual device at most twice. One healthy answer ends the check in silence; two bad
// ones produce one notice and one diagnostic, taken from the last answer. An id without VID and
// PID is not checked at all.
TEST_F(SessoesAgente, VerificacaoDoAparelhoVirtual) {
  const std::string id = "USB\\VID_1209&PID_7A01\\X1";
  // The quotes in the name are deliberate: the report must show them escaped.
  usbenum::NoVirtual no{"USB\\VID_1209&PID_7A01\\1&2", "Serial \"A\"", "Ports", "usbser", 43};
  const usbenum::ResultadoVirtual ausente{}, comProblema{true, {no}, 43};
  struct Caso {
    std::string nome, id;
    std::vector<usbenum::ResultadoVirtual> respostas;
    int chamadas;
    std::string aviso, relatorio; // relatorio: trecho do diagnóstico; vazio: nenhum
  } casos[] = {
      {"funciona na primeira", id, {virtualOk()}, 1, "", ""},
      {"funciona na segunda", id, {ausente, virtualOk()}, 2, "", ""},
      {"codigo de problema",
       id,
       {comProblema, comProblema},
       2,
       "O Windows deste PC não conseguiu iniciar o aparelho (código 43). Um diagnóstico foi "
       "enviado para análise.",
       "aparelho " + id +
           " (VID 1209 PID 7A01)\nno USB\\VID_1209&PID_7A01\\1&2 · \"Serial "
           "\\\"A\\\"\" · classe Ports · driver usbser · problema 43\n"},
      {"nenhum no",
       id,
       {ausente, ausente},
       2,
       "O aparelho não apareceu no Windows deste PC. Um diagnóstico foi enviado para análise.",
       "aparelho " + id +
           " (VID 1209 PID 7A01)\nnenhum no virtual com esse VID/PID apareceu no Windows em 20 "
           "s\n"},
      {"id sem VID/PID", "USB\\ROOT_HUB30\\4&1", {}, 0, "", ""},
  };
  for (const auto &k : casos) {
    SCOPED_TRACE(k.nome);
    teste::ServicosFalsos servicos;
    std::vector<std::string> pedidos;
    Uso::Opcoes op{.verificar =
                       [&](const std::string &vid, const std::string &pid) {
                         pedidos.push_back(vid + ":" + pid);
                         // The request was stored just before, so the first one reads index 0. A
                         // request beyond the listed answers makes at() throw instead of passing
                         // unnoticed.
                         return k.respostas.at(pedidos.size() - 1);
                       },
                   .esperaVerificar = 20ms};
    auto u = Uso::Novo(servicos, "s-v", "no1", k.id, op);
    // Called directly instead of through plugar, so the check has finished when it returns and its
    // effects can be compared at once.
    u->verificarNoWindows({});
    EXPECT_EQ(int(pedidos.size()), k.chamadas);
    for (const auto &v : pedidos)
      EXPECT_EQ(v, "1209:7A01");
    auto avisos = servicos.avisos();
    EXPECT_EQ(avisos,
              k.aviso.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.aviso});
    auto diags = servicos.diagnosticos();
    if (k.relatorio.empty()) {
      EXPECT_TRUE(diags.empty());
    } else {
      ASSERT_EQ(diags.size(), 1u);
      EXPECT_EQ(diags[0].first, "aparelho virtual com problema (lado do tecnico)");
      EXPECT_NE(diags[0].second.find(k.relatorio), std::string::npos) << diags[0].second;
    }
  }
}

// Terminar espera as tarefas do agente (o laço de Iniciar é uma).
TEST_F(SessoesAgente, TerminarEsperaAsTarefasDoAgente) {
  Agente &a = novo("tecnico");
  std::stop_source laco;
  a.Iniciar(laco.get_token());
  // Running out of time only returns false; the agent stays usable and Terminar can be called
  // again.
  EXPECT_FALSE(a.Terminar(300ms)); // o laço segue até ser cancelado
  laco.request_stop();
  EXPECT_TRUE(a.Terminar(10s));
}

// A conferência do aparelho virtual roda no grupo de quem serve o uso: o fim do grupo corta a
// espera, e ela volta sem conferir.
TEST_F(SessoesAgente, FimDoGrupoCortaAConferenciaDoUso) {
  ferramenta.attach("echo 'port 2'");
  teste::ServicosFalsos servicos;
  // Atomic because the check would run on a background task, not on the test's thread.
  std::atomic<int> conferidos = 0;
  auto u = Uso::Novo(servicos, "s-fim", "no1", Serial,
                     {.verificar =
                          [&](const std::string &, const std::string &) {
                            ++conferidos;
                            return virtualOk();
                          },
                      .esperaVerificar = 1h});
  // A successful plug is what starts the check; its one hour wait can end within this test only by
  // being cancelled.
  u->plugar();
  ASSERT_EQ(u->porta(), 2);
  u->parar(); // fecha a escuta: só a conferência segue
  auto inicio = std::chrono::steady_clock::now();
  // Cancels the group and waits for its tasks. With an hour still to wait, finishing in under 5 s
  // shows that the wait was cut, and the zero count below that no check followed.
  EXPECT_TRUE(servicos.tarefas.terminar(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 5s);
  EXPECT_EQ(conferidos, 0);
}

// ---- Compartilhamento (lado do cliente) ----

std::shared_ptr<Compartilhamento> compartilhamento(teste::ServicosFalsos &servicos,
                                                   const std::string &sessao,
                                                   const std::string &id = Serial) {
  Dispositivo d;
  d.ID = id;
  d.Nome = NomeSerial;
  return Compartilhamento::Novo(servicos, sessao, d);
}

// A channel is served once, however often it is announced, and none is served after encerrar.
TEST_F(SessoesAgente, TunelRepetidoOuDepoisDaParadaEIgnorado) {
  teste::ServicosFalsos servicos;
  std::mutex mu;
  std::vector<std::string> discagens;
  servicos.discar =
      [&](const std::string &sessao, std::int64_t canal,
          const std::string &lado) -> Resultado<std::shared_ptr<retomavel::Transporte>> {
    // Dials run off the test's thread. This one always fails, because the test needs only the
    // attempt itself and its arguments.
    std::lock_guard t(mu);
    discagens.push_back(sessao + " " + std::to_string(canal) + " " + lado);
    return Erro("sem servidor no teste");
  };
  auto c = compartilhamento(servicos, "s-tunel");
  c->iniciar({});
  // Tunnels are served only once the device is captured, so the test waits for that before calling
  // atender.
  ASSERT_TRUE(c->capturado(5s));
  EXPECT_TRUE(log.tem("compartilhando " + Serial + " (sessao s-tunel…)"));
  using Canais = std::set<std::int64_t>;

  // Atender só liga o túnel e volta: ele segue servido na linha, sem tarefa nenhuma.
  c->atender(1);
  EXPECT_EQ(c->tuneis(), 1u);
  c->atender(1);
  EXPECT_EQ(c->tuneis(), 1u);
  EXPECT_EQ(c->canais(), Canais{1});
  // O túnel disca a sessão e o canal do lado dono.
  ASSERT_TRUE(ate([&] {
    std::lock_guard t(mu);
    return !discagens.empty();
  }));
  {
    std::lock_guard t(mu);
    // Only the first dial is compared; since each one fails, there may already be others.
    EXPECT_EQ(discagens[0], "s-tunel 1 dono");
  }

  // Depois da parada, túneis novos não são servidos.
  c->encerrar();
  EXPECT_EQ(c->tuneis(), 0u); // o fim do túnel veio antes da devolução
  EXPECT_TRUE(log.tem("aparelho " + NomeSerial + " devolvido ao Windows"));
  // Run aside with a time limit, so the test checks that a late atender returns promptly and not
  // only that it adds no tunnel.
  auto tarde = std::async(std::launch::async, [&] { c->atender(2); });
  EXPECT_TRUE(terminou(tarde));
  EXPECT_EQ(c->tuneis(), 0u);
  EXPECT_EQ(c->canais(), Canais{});
}

// Um transporte que, ao ser solto, espera a linha, como o WebSocket (que espera a leitura dele
// acabar); ali, a linha roda aoSoltar.
class SoltoEsperaALinha final : public retomavel::Transporte {
public:
  SoltoEsperaALinha(std::shared_ptr<retomavel::Transporte> dentro, LinhaES &linha,
                    std::function<void()> aoSoltar)
      : dentro_(std::move(dentro)), linha_(linha), aoSoltar_(std::move(aoSoltar)) {}
  // Blocks until aoSoltar has run on the line. If whoever drops the last reference holds a lock
  // that aoSoltar needs, neither side can go on.
  ~SoltoEsperaALinha() override { linha_.rodarNela(aoSoltar_); }
  Resultado<std::size_t> Ler(std::span<std::uint8_t> d) override { return dentro_->Ler(d); }
  Erro EscreverPartes(retomavel::Partes p) override { return dentro_->EscreverPartes(p); }
  void Fechar() override { dentro_->Fechar(); }
  void PrazoLeitura(retomavel::Instante p) override { dentro_->PrazoLeitura(p); }
  void PrazoEscrita(retomavel::Instante p) override { dentro_->PrazoEscrita(p); }

private:
  std::shared_ptr<retomavel::Transporte> dentro_;
  LinhaES &linha_;
  std::function<void()> aoSoltar_;
};

// A parada fecha os túneis fora da trava do compartilhamento: fechar solta o transporte, que
// espera a linha, e a linha toma essa trava (o fim de outro túnel; aqui, contar os túneis).
TEST_F(SessoesAgente, ParadaFechaOsTuneisSemATrava) {
  teste::ServicosFalsos servicos;
  std::shared_ptr<Compartilhamento> c;
  auto tecnico = retomavel::Fluxo::Novo(60s);
  // Fires once the far end is connected, so the stop is sure to meet a live transport and not a
  // dial still under way.
  Sinal ligado;
  servicos.discar = [&](const std::string &, std::int64_t,
                        const std::string &) -> Resultado<std::shared_ptr<retomavel::Transporte>> {
    auto par = retomavel::criarParMemoria();
    servicos.tarefas.rodar([&, b = par.b](std::stop_token) {
      // An Erro that tests false means success, so the signal fires only for a completed
      // connection.
      if (!tecnico->Conectar(b))
        ligado.disparar();
    });
    // On release, the line calls tuneis, which takes the lock of the share. The lambda reads c by
    // reference, which works because c is assigned before atender can cause a dial.
    return std::shared_ptr<retomavel::Transporte>(
        std::make_shared<SoltoEsperaALinha>(par.a, servicos.linha(), [&] { (void)c->tuneis(); }));
  };
  c = compartilhamento(servicos, "s-trava");
  c->iniciar({});
  ASSERT_TRUE(c->capturado(5s));
  c->atender(1);
  ASSERT_TRUE(ligado.esperar(5s));
  auto parada = std::async(std::launch::async, [&] { c->encerrar(); });
  // A deadlock cannot be left through a normal failure: the destructor of parada would wait
  // forever for the stuck thread. The failure is recorded first, then _Exit ends the process
  // without running destructors.
  if (parada.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "a parada travou: a linha espera a trava que ela segura";
    std::_Exit(1);
  }
  EXPECT_EQ(c->tuneis(), 0u);
  EXPECT_TRUE(log.tem("aparelho " + NomeSerial + " devolvido ao Windows"));
  tecnico->Close();
}

// Um início que falha conta ao servidor ("falha" com o texto), avisa quem guarda a sessão e
// não serve túneis.
TEST_F(SessoesAgente, InicioQueFalhaMandaFalhaENaoServe) {
  teste::ServicosFalsos servicos;
  const std::string ausente = "USB\\VID_0000&PID_0000\\NADA";
  auto c = compartilhamento(servicos, "s-falha", ausente);
  // A plain int is enough: the callback has already run when iniciar returns.
  int avisado = 0;
  c->iniciar([&] { ++avisado; });
  EXPECT_EQ(avisado, 1);
  // A zero limit asks for the current state without waiting.
  EXPECT_FALSE(c->capturado(0ms));
  auto mensagens = servicos.mensagens();
  ASSERT_EQ(mensagens.size(), 1u);
  EXPECT_EQ(mensagens[0].Tipo, "falha");
  EXPECT_EQ(mensagens[0].Sessao, "s-falha");
  EXPECT_EQ(mensagens[0].Texto, "aparelho nao encontrado (foi desplugado?)");
  EXPECT_TRUE(log.tem("nao foi possivel compartilhar " + ausente +
                      ": aparelho nao encontrado (foi desplugado?)"));
  auto tunel = std::async(std::launch::async, [&] { c->atender(1); });
  EXPECT_TRUE(terminou(tunel));
  EXPECT_EQ(c->tuneis(), 0u);
  // Must also be harmless after a failed start; with no device captured, it logs no return.
  c->encerrar(); // sem aparelho: nada a devolver
  EXPECT_FALSE(log.tem("devolvido ao Windows"));
}

// encerrar gives up waiting on a slow capture and leaves the return of the device to the thread
// that is starting it. That thread sees the stop when the capture ends, gives the device back and
// never announces it as shared.
TEST_F(SessoesAgente, ParadaDuranteCapturaLentaDevolveQuandoACapturaTermina) {
  teste::ServicosFalsos servicos;
  // Longer than encerrar is willing to wait. The return must then be seen within 5 s, so encerrar
  // has to hold on for roughly the first 6 of these 11 seconds.
  usbdk::simulado::DefinirAtrasoCaptura(11s);
  auto c = compartilhamento(servicos, "s-lenta");
  auto inicio = std::async(std::launch::async, [&] { c->iniciar({}); });
  c->encerrar();

  const std::string devolvendo = "sessao encerrada durante o inicio: devolvendo " + Serial;
  EXPECT_TRUE(log.tem("aviso: " + NomeSerial + " ainda iniciando; sera devolvido ao terminar"));
  // Checked right after encerrar gives up: the capture is still running, so there is nothing to
  // give back yet.
  EXPECT_FALSE(log.tem(devolvendo));
  EXPECT_TRUE(log.esperar(devolvendo, 5s));
  EXPECT_TRUE(terminou(inicio));
  EXPECT_FALSE(log.tem("compartilhando " + Serial));

  // O aparelho voltou: captura de novo.
  usbdk::simulado::DefinirAtrasoCaptura(0ms);
  auto deNovo = compartilhamento(servicos, "s-de-novo");
  deNovo->iniciar({});
  ASSERT_TRUE(deNovo->capturado(5s));
  // The log cuts the session id to eight characters: s-de-novo becomes s-de-nov.
  EXPECT_TRUE(log.tem("compartilhando " + Serial + " (sessao s-de-nov…)"));
  deNovo->encerrar();
}

// O diagnóstico da parada só sai quando o registro de transferências tem linhas.
TEST_F(SessoesAgente, DiagnosticoDaParadaSoComRegistro) {
  for (bool anotado : {false, true}) {
    SCOPED_TRACE(anotado);
    teste::ServicosFalsos servicos;
    auto c = compartilhamento(servicos, "s-diag");
    c->iniciar({});
    ASSERT_TRUE(c->capturado(5s));
    if (anotado)
      c->registro().anotar("linha de teste");
    c->encerrar();
    // Stopping and reporting are separate steps: encerrar gives the device back, and relatar then
    // sends the record if it has lines.
    c->relatar();
    auto diags = servicos.diagnosticos();
    ASSERT_EQ(diags.size(), anotado ? 1u : 0u);
    if (anotado) {
      EXPECT_EQ(diags[0].first, "sessao USB (lado do cliente) · " + NomeSerial + " · " + Serial);
      EXPECT_NE(diags[0].second.find("linha de teste"), std::string::npos);
    }
  }
}

// O firmware que o registro reconhece fica no aparelho do compartilhamento e pede uma nova
// varredura; a lista do agente o mostra no aparelho local.
TEST_F(SessoesAgente, FirmwareIdentificadoVaiParaALista) {
  teste::ServicosFalsos servicos;
  auto c = compartilhamento(servicos, "s-fw");
  c->iniciar({});
  ASSERT_TRUE(c->capturado(5s));
  // Bytes 16 and 17, set below to 0x01 and 0x2A, are the ones that appear in the expected text, as
  // two hex digits each.
  std::vector<std::uint8_t> resposta(22, 0);
  resposta[1] = 0x12;
  resposta[16] = 0x01;
  resposta[17] = 0x2A;
  resposta[20] = 0x02;
  resposta[21] = 0x03;
  c->registro().firmware(0x20A2, resposta);
  EXPECT_EQ(c->dispositivo().Firmware, "Scanmatik 01 2A");
  EXPECT_TRUE(log.tem("firmware identificado: Scanmatik 01 2A"));
  // The new scan is requested in the background, so it is waited for; exactly one must result.
  EXPECT_TRUE(ate([&] { return servicos.varreduras() == 1; }));

  Agente &a = novo("cliente");
  AcessoTeste::guardar(a, "s-fw", c);
  // novo already scanned once, before the share was stored in the agent, so a second scan is
  // needed for the firmware to reach the list.
  AcessoTeste::varrer(a);
  const auto e = a.Estado();
  // A reference into e, which therefore has to stay alive as a named copy of the state.
  const auto &locais = *e.Nos.at(0).Dispositivos;
  ASSERT_EQ(locais.size(), 1u);
  EXPECT_EQ(locais[0].ID, Serial);
  EXPECT_EQ(locais[0].Firmware, "Scanmatik 01 2A");
}

// ---- PararTudo ----

TEST_F(SessoesAgente, PararTudoSemNadaVoltaNaHora) {
  Agente &a = novo("cliente");
  auto inicio = std::chrono::steady_clock::now();
  a.PararTudo();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
}

// "compartilhar" e logo "parar" pela sessão de controle: a devolução segue no fundo, e
// PararTudo espera por ela.
TEST_F(SessoesAgente, PararTudoEsperaUmaDevolucaoAnterior) {
  // Undoes the refusal from SetUp before the agent connects, since this test drives a real control
  // session.
  srv.recusarWS(0);
  Agente &a = novo("cliente");
  auto &amb = *ambientes.back();
  // Keeps the device in the middle of its capture while the two messages arrive, so that its
  // return is still pending when PararTudo is called.
  usbdk::simulado::DefinirAtrasoCaptura(2s);
  amb.executar();
  auto c = srv.aceitar();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ler()); // "ola"
  c->escrever(R"({"tipo":"ok"})");
  ASSERT_TRUE(amb.esperar([](const Estado &e) { return e.Conectado; }));
  // The id contains backslashes. Dumping it through the JSON type escapes them and adds the
  // quotes, where plain concatenation would give invalid JSON.
  const std::string id = protocolo::Json(Serial).dump();
  c->escrever(R"({"tipo":"compartilhar","sessao":"s-antes","tecnico":"t1","dispositivo":)" + id +
              "}");
  c->escrever(R"({"tipo":"parar","sessao":"s-antes","no":")" + amb.cfg->ID + R"(","dispositivo":)" +
              id + "}");
  ASSERT_TRUE(log.esperar("sessao encerrada: " + Serial));
  // The session leaves the count as soon as it is stopped, so zero active sessions does not mean
  // that the device is back.
  EXPECT_EQ(a.SessoesAtivas(), 0); // fora do mapa; a devolução segue no fundo
  EXPECT_FALSE(log.tem("devolvido ao Windows"));
  a.PararTudo();
  // Checked without waiting, because PararTudo must not return before the device is given back.
  EXPECT_TRUE(log.tem("aparelho " + NomeSerial + " devolvido ao Windows"));
  // The loop runs until it is cancelled, so the request has to come before the join.
  amb.laco.request_stop();
  amb.laco.join();
}

} // namespace

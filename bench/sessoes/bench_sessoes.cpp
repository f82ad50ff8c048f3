// Benchmark de uma sessão de aparelho: o mesmo aparelho simulado, a mesma ponte do substituto
// (mesmo tamanho de transferência, mesmas transferências em voo) e a mesma carga, por três
// caminhos na mesma execução:
//   retransmitido: ponte → agente do técnico → fluxo → WebSocket → servidor → WebSocket →
//                  fluxo → servidor USB/IP do agente do cliente → aparelho;
//   direto:        ponte → servidor USB/IP por TCP no loopback → aparelho;
//   repasse:       a linha de base do retransmitido: os mesmos saltos TCP entre o mesmo
//                  número de processos (dois repassadores simples no lugar do agente do
//                  técnico e do servidor, e o servidor USB/IP num processo à parte), sem TLS,
//                  sem WebSocket e sem fluxo retomável. O que o retransmitido perde para ele é
//                  custo nosso; o que ele perde para o direto é da topologia nesta máquina.
// As rodadas alternam os caminhos para que a carga da máquina pese em todos.
//
//   bench_sessoes [--mib N=64] [--idas N=300] [--rodadas N=3] [--aparelho laco|serial]
//                 [--em-voo N=16]
// --em-voo: transferências de 16 KiB em voo em cada sentido na ponte do substituto. Com poucas,
// a vazão de cada caminho é a janela dividida pela ida e volta sob carga (mais uma medida de
// latência); com o padrão, o direto não ganha mais com uma janela maior e o retransmitido ganha
// pouco (com 32, uns 10% numa máquina de 2 CPUs).
// Os processos da linha de base são o próprio programa:
//   bench_sessoes --servir ID     captura o aparelho e o serve por TCP (imprime a porta)
//   bench_sessoes --repassar P    repassa cada conexão aceita para 127.0.0.1:P (idem)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "cena.hpp"
#include "comum/alocador.hpp"
#include "comum/processo.hpp"
#include "usbdk/simulado.hpp"
#include "usbip-substituto/ponte.hpp"
#include "usbip/conexao_tcp.hpp"
#include "usbiphost/servidor_tcp.hpp"

using namespace tavrel;
using namespace tavrel::cena;

namespace {

[[noreturn]] void falhar(const std::string &o) {
  std::fprintf(stderr, "bench_sessoes: falhou: %s\n", o.c_str());
  std::exit(1);
}

// Linhas de execução de um processo agora (o "Threads:" do /proc), ou -1.
int linhasDe(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(f, l);)
    if (l.rfind("Threads:", 0) == 0)
      return std::atoi(l.c_str() + 8);
  return -1;
}

template <class T> T valor(Resultado<T> r, const char *onde) {
  if (!r)
    falhar(std::string(onde) + ": " + r.erro().texto());
  return std::move(*r);
}

double micros(Duracao d) { return std::chrono::duration<double, std::micro>(d).count(); }

double medianaDe(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string faixa(const std::vector<double> &v, const char *formato) {
  auto [mn, mx] = std::minmax_element(v.begin(), v.end());
  return fmt::format(fmt::runtime(formato), *mn) + "–" + fmt::format(fmt::runtime(formato), *mx);
}

// O substituto anexado a um servidor USB/IP na porta dada, como o técnico faria; a porta
// virtual é solta no fim.
class Anexo {
public:
  explicit Anexo(std::uint16_t servidor) {
    auto r =
        executar({(pastaDosProgramas() / "usbip-substituto").string(), "-t",
                  std::to_string(servidor), "attach", "-r", "127.0.0.1", "-b", "1-1", "--once"});
    auto p = r.saida.find("port ");
    if (r.erro || p == std::string::npos)
      falhar("anexo pela porta " + std::to_string(servidor) + ": " + r.saida);
    porta_ = std::atoi(r.saida.c_str() + p + 5);
  }
  ~Anexo() {
    executar({(pastaDosProgramas() / "usbip-substituto").string(), "detach", "-p",
              std::to_string(porta_)});
  }
  int porta() const { return porta_; }

private:
  int porta_ = 0;
};

// O caminho direto: o aparelho capturado neste processo e servido por TCP no loopback.
class Direto {
public:
  explicit Direto(const std::string &id)
      : servidor_(valor(usbiphost::ServidorTCP::Capturar(id), "captura direta")),
        anexo_(servidor_->Porta()) {}
  ~Direto() {
    anexo_.reset();
    servidor_->Encerrar();
  }
  int porta() const { return anexo_->porta(); }

private:
  std::unique_ptr<usbiphost::ServidorTCP> servidor_;
  std::optional<Anexo> anexo_;
};

// Modos de processo da linha de base: imprimem {"porta": N} e servem até o sinal de fim.
[[noreturn]] void anunciarEEsperar(std::uint16_t porta) {
  std::printf("{\"porta\": %u}\n", porta);
  std::fflush(stdout);
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

[[noreturn]] void servir(const std::string &id) {
  usbdk::usarSimulado(true);
  auto s = valor(usbiphost::ServidorTCP::Capturar(id), "captura da linha de base");
  anunciarEEsperar(s->Porta());
}

// Repassador simples: uma tarefa por sentido, leitura e escrita bloqueantes com buffer
// grande. Quando um sentido acaba, as duas conexões se fecham.
[[noreturn]] void repassar(std::uint16_t destino) {
  auto escuta = valor(usbip::EscutaTCP::Abrir(), "escuta do repasse");
  std::thread([&escuta, destino] {
    for (;;) {
      std::shared_ptr<Conexao> a = valor(escuta->Aceitar(), "aceitar no repasse");
      std::shared_ptr<Conexao> b = valor(usbip::ConectarTCP("127.0.0.1", destino), "repasse");
      auto copiar = [](std::shared_ptr<Conexao> de, std::shared_ptr<Conexao> para) {
        std::vector<std::uint8_t> buf(256 << 10);
        for (;;) {
          auto n = de->Read(buf);
          if (!n || !para->Write(std::span(buf).first(*n)))
            break;
        }
        de->Close();
        para->Close();
      };
      std::thread(copiar, a, b).detach();
      std::thread(copiar, b, a).detach();
    }
  }).detach();
  anunciarEEsperar(escuta->Porta());
}

// O caminho da linha de base: servidor e repassadores em processos, o substituto na frente.
class Repasse {
public:
  Repasse(const std::string &id, const fs::path &pasta) {
    auto iniciar = [&](std::vector<std::string> args, const char *log) {
      args.insert(args.begin(), (pastaDosProgramas() / "bench_sessoes").string());
      auto p = std::make_unique<Processo>(std::move(args), pasta / log);
      auto j = p->esperar([](const Json &j) { return j.contains("porta"); });
      if (!j)
        falhar(std::string("linha de base sem porta: veja ") + (pasta / log).string());
      std::uint16_t porta = (*j)["porta"].get<std::uint16_t>();
      processos_.push_back(std::move(p));
      return porta;
    };
    auto s = iniciar({"--servir", id}, "base-servidor.log");
    auto r2 = iniciar({"--repassar", std::to_string(s)}, "base-repasse2.log");
    auto r1 = iniciar({"--repassar", std::to_string(r2)}, "base-repasse1.log");
    anexo_.emplace(r1);
  }
  ~Repasse() { anexo_.reset(); } // antes dos processos
  int porta() const { return anexo_->porta(); }

private:
  std::vector<std::unique_ptr<Processo>> processos_;
  std::optional<Anexo> anexo_;
};

// Referência da máquina: mediana da ida e volta entre duas tarefas por variável de condição.
// Numa máquina virtual compartilhada a velocidade muda de uma hora para outra; esta medida
// diz o quanto, e as latências podem ser lidas em múltiplos dela.
double trocaDeTarefas() {
  std::mutex mu;
  std::condition_variable cv;
  int vez = 0;
  constexpr int N = 5000;
  std::thread outra([&] {
    for (int i = 0; i < N; ++i) {
      std::unique_lock t(mu);
      cv.wait(t, [&] { return vez == 1; });
      vez = 0;
      cv.notify_all();
    }
  });
  std::vector<Duracao> idas;
  for (int i = 0; i < N; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::unique_lock t(mu);
    vez = 1;
    cv.notify_all();
    cv.wait(t, [&] { return vez == 0; });
    idas.push_back(std::chrono::steady_clock::now() - t0);
  }
  outra.join();
  return micros(mediana(idas));
}

// Tempo de CPU da máquina inteira (todas as CPUs e processos, núcleo incluído), em segundos:
// o ocupado e o total (com o ocioso); sem /proc/stat, zeros.
struct CpuDaMaquina {
  double ocupado = 0, total = 0;
};
CpuDaMaquina cpuDaMaquina() {
  std::ifstream f("/proc/stat");
  std::string rotulo;
  long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(f >> rotulo >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal))
    return {};
  const double tique = double(sysconf(_SC_CLK_TCK));
  const long long ocupado = user + nice + system + irq + softirq;
  return {double(ocupado) / tique, double(ocupado + idle + iowait) / tique};
}

struct Caminho {
  const char *nome;
  std::unique_ptr<PortaSerial> porta;
  std::vector<double> vazoes;    // MiB/s por rodada
  std::vector<Duracao> idas;     // todas as idas e voltas
  std::vector<double> cpuPorMiB; // ms de CPU da máquina por MiB ecoado, por rodada
  std::vector<double> ocupacao;  // fração das CPUs ocupada durante o eco, por rodada
};

void medir(Caminho &c, std::uint64_t bytes, int idas, std::uint32_t semente) {
  auto t = valor(idasEVoltas(*c.porta, idas), c.nome);
  c.idas.insert(c.idas.end(), t.begin(), t.end());
  const auto antes = cpuDaMaquina();
  auto m = valor(ecoar(*c.porta, bytes, semente), c.nome);
  const auto depois = cpuDaMaquina();
  c.vazoes.push_back(m.mibPorSegundo());
  c.cpuPorMiB.push_back(1000 * (depois.ocupado - antes.ocupado) / double(bytes >> 20));
  if (depois.total > antes.total)
    c.ocupacao.push_back((depois.ocupado - antes.ocupado) / (depois.total - antes.total));
}

} // namespace

int main(int argc, char **argv) {
  ajustarAlocador();
  if (argc == 3 && std::string(argv[1]) == "--servir")
    servir(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--repassar")
    repassar(static_cast<std::uint16_t>(std::atoi(argv[2])));
  std::uint64_t mib = 64;
  int idas = 300, rodadas = 3, emVoo = Ponte::EmVooPadrao;
  std::string aparelho = "laco";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--mib")
      mib = std::strtoull(v.c_str(), nullptr, 10);
    else if (a == "--idas")
      idas = std::atoi(v.c_str());
    else if (a == "--rodadas")
      rodadas = std::atoi(v.c_str());
    else if (a == "--aparelho")
      aparelho = v;
    else if (a == "--em-voo")
      emVoo = std::atoi(v.c_str());
    else
      falhar("opcao desconhecida " + a);
  }
  if (argc % 2 == 0 || mib == 0 || idas <= 0 || rodadas <= 0 || emVoo < 1 ||
      emVoo > Ponte::MaiorEmVoo || (aparelho != "laco" && aparelho != "serial")) {
    std::fprintf(stderr,
                 "uso: bench_sessoes [--mib N] [--idas N] [--rodadas N] "
                 "[--aparelho laco|serial] [--em-voo 1..%d]\n",
                 Ponte::MaiorEmVoo);
    return 2;
  }
  const std::string id = aparelho == "laco" ? usbdk::simulado::IdLaco : usbdk::simulado::IdSerial;

  // Os substitutos (o do técnico e os dos outros caminhos) herdam a janela da ponte.
  ::setenv(Ponte::VariavelEmVoo, std::to_string(emVoo).c_str(), 1);
  // Primeiro a cena: ela escolhe a pasta do controlador virtual e acha a porta do aparelho
  // pelo VID e PID, que os outros anexos repetiriam.
  auto cena = valor(Cena::Montar({.bin = pastaDosProgramas(),
                                  .progresso =
                                      [](const std::string &s) {
                                        std::printf("  %s\n", s.c_str());
                                        std::fflush(stdout);
                                      }}),
                    "cena");
  if (Erro e = cena->entrarTecnico())
    falhar(e.texto());
  if (Erro e = cena->juntarCliente())
    falhar(e.texto());
  const int tecnicoAntes = linhasDe(cena->tecnico->pid()),
            clienteAntes = linhasDe(cena->cliente->pid());
  int portaRet = valor(cena->conectar(id), "conectar");
  usbdk::usarSimulado(true);
  auto direto = std::make_unique<Direto>(id);
  auto repasse = std::make_unique<Repasse>(id, cena->pasta());

  enum { Ret, Dir, Rep };
  Caminho caminhos[3] = {
      {"retransmitido", valor(PortaSerial::Abrir(portaRet), "porta"), {}, {}, {}},
      {"direto", valor(PortaSerial::Abrir(direto->porta()), "porta"), {}, {}, {}},
      {"repasse", valor(PortaSerial::Abrir(repasse->porta()), "porta"), {}, {}, {}}};
  // Aquecimento: conexões, buffers e a primeira medida de latência do túnel.
  for (auto &c : caminhos) {
    valor(idasEVoltas(*c.porta, 20), c.nome);
    valor(ecoar(*c.porta, 1 << 20, 7), c.nome);
  }

  const double referencia = trocaDeTarefas();
  // O custo em linhas de execução de uma sessão de aparelho, em cada agente.
  std::printf("linhas de execucao: tecnico %d sem sessao, %d com a sessao; cliente %d sem sessao, "
              "%d com a sessao\n",
              tecnicoAntes, linhasDe(cena->tecnico->pid()), clienteAntes,
              linhasDe(cena->cliente->pid()));
  std::printf("aparelho %s; ponte do substituto com %d OUT + %d IN de %u KiB em voo\n",
              aparelho == "laco" ? "Tavrel Laco Simulado" : "Tavrel Serial Simulada", emVoo, emVoo,
              Ponte::Pedaco >> 10);
  std::vector<double> razoes, razoesBase, tetos;
  for (int r = 0; r < rodadas; ++r) {
    // Gira quem vai primeiro em cada rodada.
    for (int k = 0; k < 3; ++k)
      medir(caminhos[(r + k) % 3], mib << 20, idas, std::uint32_t(r + 1));
    double ret = caminhos[Ret].vazoes.back(), dir = caminhos[Dir].vazoes.back(),
           rep = caminhos[Rep].vazoes.back();
    razoes.push_back(ret / dir);
    razoesBase.push_back(ret / rep);
    tetos.push_back(rep / dir);
    std::printf("rodada %d: eco de %llu MiB: retransmitido %.1f MiB/s, direto %.1f MiB/s, "
                "repasse %.1f MiB/s, razao %.3f\n",
                r + 1, static_cast<unsigned long long>(mib), ret, dir, rep, ret / dir);
    std::fflush(stdout);
  }

  double u[3];
  for (int k = 0; k < 3; ++k)
    u[k] = micros(mediana(caminhos[k].idas));
  std::printf("\nvazao bulk (eco, cada sentido; mediana de %d rodadas):\n", rodadas);
  for (auto &c : caminhos)
    std::printf("  %-13s %.1f MiB/s (%s)\n", c.nome, medianaDe(c.vazoes),
                faixa(c.vazoes, "{:.1f}").c_str());
  std::printf("  razao retransmitido/direto: %.3f (%s; meta >= 0,5)\n", medianaDe(razoes),
              faixa(razoes, "{:.3f}").c_str());
  std::printf("  razao repasse/direto: %.3f (%s; o teto desta topologia nesta maquina)\n",
              medianaDe(tetos), faixa(tetos, "{:.3f}").c_str());
  std::printf("  razao retransmitido/repasse: %.3f (%s)\n", medianaDe(razoesBase),
              faixa(razoesBase, "{:.3f}").c_str());
  // Um caminho com as CPUs todas ocupadas tem a vazão que o seu custo de CPU por byte permite;
  // com folga, o que o limita é a espera entre os processos (os despertares), e a vazão dele
  // muda com o lugar onde o escalonador os põe.
  std::printf("CPU da maquina por MiB ecoado (mediana; todos os processos e o nucleo):\n ");
  for (auto &c : caminhos)
    std::printf(" %s %.1f ms", c.nome, medianaDe(c.cpuPorMiB));
  std::printf("\n  razao direto/retransmitido desse custo: %.3f\n",
              medianaDe(caminhos[Dir].cpuPorMiB) / medianaDe(caminhos[Ret].cpuPorMiB));
  std::printf("  ocupacao das CPUs durante o eco (mediana):");
  for (auto &c : caminhos)
    std::printf(" %s %.0f%%", c.nome, 100 * medianaDe(c.ocupacao));
  std::printf("\n");
  std::printf("ida e volta por URB (64 B, mediana de %zu):\n", caminhos[Ret].idas.size());
  std::printf("  retransmitido %.0f us, direto %.0f us, repasse %.0f us\n", u[Ret], u[Dir], u[Rep]);
  std::printf("  latencia acrescentada pelo retransmitido: %.0f us (meta <= 200 us)\n",
              u[Ret] - u[Dir]);
  std::printf("  latencia acrescentada pelo repasse: %.0f us\n", u[Rep] - u[Dir]);
  std::printf("  referencia da maquina (ida e volta entre duas tarefas): %.1f us no inicio, "
              "%.1f us no fim; acrescentada = %.1f dessas\n",
              referencia, trocaDeTarefas(), (u[Ret] - u[Dir]) / referencia);
  if (auto l = cena->latenciaTecnico(id))
    std::printf("  latencia do tunel medida pelo agente (ping): %lld ms\n",
                static_cast<long long>(*l));

  for (auto &c : caminhos)
    c.porta.reset();
  repasse.reset();
  direto.reset();
  if (Erro e = cena->desconectar(id))
    falhar(e.texto());
  return 0;
}

// Benchmark de uma sessão de aparelho: o mesmo aparelho simulado, a mesma ponte do substituto
// (mesmo tamanho de transferência, mesmas transferências em voo) e a mesma carga, por dois
// caminhos na mesma execução:
//   retransmitido: ponte → agente do técnico → fluxo → WebSocket → servidor → WebSocket →
//                  fluxo → servidor USB/IP do agente do cliente → aparelho;
//   direto:        ponte → servidor USB/IP por TCP no loopback → aparelho.
// As rodadas alternam os caminhos para que a carga da máquina pese nos dois.
//
//   bench_sessoes [--mib N=64] [--idas N=300] [--rodadas N=3] [--aparelho laco|serial]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cena.hpp"
#include "comum/processo.hpp"
#include "usbdk/simulado.hpp"
#include "usbip-substituto/ponte.hpp"
#include "usbiphost/servidor_tcp.hpp"

using namespace tavrel;
using namespace tavrel::cena;

namespace {

[[noreturn]] void falhar(const std::string &o) {
  std::fprintf(stderr, "bench_sessoes: falhou: %s\n", o.c_str());
  std::exit(1);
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

// O caminho direto: o aparelho capturado neste processo, servido por TCP no loopback, e o
// substituto anexado a ele como o técnico faria, mas sem agentes nem retransmissão.
class Direto {
public:
  Direto(const std::string &id) {
    usbdk::usarSimulado(true);
    servidor_ = valor(usbiphost::ServidorTCP::Capturar(id), "captura direta");
    auto r = executar({(pastaDosProgramas() / "usbip-substituto").string(), "-t",
                       std::to_string(servidor_->Porta()), "attach", "-r", "127.0.0.1", "-b", "1-1",
                       "--once"});
    auto p = r.saida.find("port ");
    if (r.erro || p == std::string::npos)
      falhar("substituto direto: " + r.saida);
    porta_ = std::atoi(r.saida.c_str() + p + 5);
  }
  ~Direto() {
    executar({(pastaDosProgramas() / "usbip-substituto").string(), "detach", "-p",
              std::to_string(porta_)});
    servidor_->Encerrar();
  }
  int porta() const { return porta_; }

private:
  std::unique_ptr<usbiphost::ServidorTCP> servidor_;
  int porta_ = 0;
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

struct Caminho {
  const char *nome;
  std::unique_ptr<PortaSerial> porta;
  std::vector<double> vazoes; // MiB/s por rodada
  std::vector<Duracao> idas;  // todas as idas e voltas
};

void medir(Caminho &c, std::uint64_t bytes, int idas, std::uint32_t semente) {
  auto t = valor(idasEVoltas(*c.porta, idas), c.nome);
  c.idas.insert(c.idas.end(), t.begin(), t.end());
  auto m = valor(ecoar(*c.porta, bytes, semente), c.nome);
  c.vazoes.push_back(m.mibPorSegundo());
}

} // namespace

int main(int argc, char **argv) {
  std::uint64_t mib = 64;
  int idas = 300, rodadas = 3;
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
    else
      falhar("opcao desconhecida " + a);
  }
  if (argc % 2 == 0 || mib == 0 || idas <= 0 || rodadas <= 0 ||
      (aparelho != "laco" && aparelho != "serial")) {
    std::fprintf(stderr, "uso: bench_sessoes [--mib N] [--idas N] [--rodadas N] "
                         "[--aparelho laco|serial]\n");
    return 2;
  }
  const std::string id = aparelho == "laco" ? usbdk::simulado::IdLaco : usbdk::simulado::IdSerial;

  // Primeiro a cena: ela escolhe a pasta do controlador virtual e acha a porta do aparelho
  // pelo VID e PID, que o anexo direto repetiria.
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
  int portaRet = valor(cena->conectar(id), "conectar");
  auto direto = std::make_unique<Direto>(id);

  Caminho caminhos[2] = {{"retransmitido", valor(PortaSerial::Abrir(portaRet), "porta"), {}, {}},
                         {"direto", valor(PortaSerial::Abrir(direto->porta()), "porta"), {}, {}}};
  // Aquecimento: conexões, buffers e a primeira medida de latência do túnel.
  for (auto &c : caminhos) {
    valor(idasEVoltas(*c.porta, 20), c.nome);
    valor(ecoar(*c.porta, 1 << 20, 7), c.nome);
  }

  const double referencia = trocaDeTarefas();
  std::printf("aparelho %s; ponte do substituto com %d OUT + %d IN de %u KiB em voo\n",
              aparelho == "laco" ? "Tavrel Laco Simulado" : "Tavrel Serial Simulada", Ponte::EmVoo,
              Ponte::EmVoo, Ponte::Pedaco >> 10);
  std::vector<double> razoes;
  for (int r = 0; r < rodadas; ++r) {
    // Alterna quem vai primeiro em cada rodada.
    for (int k = 0; k < 2; ++k)
      medir(caminhos[(r + k) % 2], mib << 20, idas, std::uint32_t(r + 1));
    double ret = caminhos[0].vazoes.back(), dir = caminhos[1].vazoes.back();
    razoes.push_back(ret / dir);
    std::printf("rodada %d: eco de %llu MiB: retransmitido %.1f MiB/s, direto %.1f MiB/s, "
                "razao %.3f\n",
                r + 1, static_cast<unsigned long long>(mib), ret, dir, ret / dir);
    std::fflush(stdout);
  }

  auto &ret = caminhos[0], &dir = caminhos[1];
  double uRet = micros(mediana(ret.idas)), uDir = micros(mediana(dir.idas));
  std::printf("\nvazao bulk (eco, cada sentido; mediana de %d rodadas):\n", rodadas);
  std::printf("  retransmitido %.1f MiB/s (%s), direto %.1f MiB/s (%s)\n", medianaDe(ret.vazoes),
              faixa(ret.vazoes, "{:.1f}").c_str(), medianaDe(dir.vazoes),
              faixa(dir.vazoes, "{:.1f}").c_str());
  std::printf("  razao retransmitido/direto: %.3f (%s; meta >= 0,5)\n", medianaDe(razoes),
              faixa(razoes, "{:.3f}").c_str());
  std::printf("ida e volta por URB (64 B, mediana de %zu):\n", ret.idas.size());
  std::printf("  retransmitido %.0f us, direto %.0f us\n", uRet, uDir);
  std::printf("  latencia acrescentada pelo retransmitido: %.0f us (meta <= 200 us)\n",
              uRet - uDir);
  std::printf("  referencia da maquina (ida e volta entre duas tarefas): %.1f us no inicio, "
              "%.1f us no fim; acrescentada = %.1f dessas\n",
              referencia, trocaDeTarefas(), (uRet - uDir) / referencia);
  if (auto l = cena->latenciaTecnico(id))
    std::printf("  latencia do tunel medida pelo agente (ping): %lld ms\n",
                static_cast<long long>(*l));

  for (auto &c : caminhos)
    c.porta.reset();
  direto.reset();
  if (Erro e = cena->desconectar(id))
    falhar(e.texto());
  return 0;
}

// Vazão do fluxo retomável sobre TCP de loopback comparada com uma cópia TCP pura na mesma
// execução; depois, a mesma carga com o transporte derrubado periodicamente, com os bytes
// conferidos na outra ponta e o tempo médio da queda até os dados voltarem a chegar.
//
//   bench_retomavel [MiB=1024] [intervalo_quedas_ms=100] [rodadas=3]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "retomavel/erros.hpp"
#include "retomavel/fluxo.hpp"
#include "retomavel/tcp.hpp"

using namespace std::chrono_literals;
using namespace tavrel;
using namespace tavrel::retomavel;

namespace {

constexpr std::size_t tamEscrita = std::size_t{1} << 20;
constexpr std::size_t tamLeitura = std::size_t{64} << 10;
// Período do padrão: não é múltiplo de nenhum tamanho de escrita, leitura ou quadro, então
// um pedaço fora do lugar não confere.
constexpr std::size_t periodo = (std::size_t{1} << 20) + 4099;

// Padrão pseudoaleatório com cópia do começo no fim: qualquer posição tem tamEscrita bytes
// contíguos à frente.
std::vector<std::uint8_t> criarPadrao() {
  std::vector<std::uint8_t> p(periodo + tamEscrita);
  std::mt19937_64 rng(12345);
  for (std::size_t i = 0; i < periodo; ++i)
    p[i] = static_cast<std::uint8_t>(rng());
  for (std::size_t i = periodo; i < p.size(); ++i)
    p[i] = p[i - periodo];
  return p;
}

const std::vector<std::uint8_t> padrao = criarPadrao();

[[noreturn]] void falhar(const char *onde, const Erro &e) {
  std::fprintf(stderr, "%s: %s\n", onde, e.texto().c_str());
  std::exit(1);
}

using Escrita = std::function<Erro(std::span<const std::uint8_t>)>;
using Leitura = std::function<Resultado<std::size_t>(std::span<std::uint8_t>)>;

// Escreve total bytes do padrão numa thread e lê e confere na atual; devolve os segundos.
double transferir(std::uint64_t total, Escrita escrever, Leitura ler) {
  auto inicio = std::chrono::steady_clock::now();
  std::thread escritor([&] {
    for (std::uint64_t feito = 0; feito < total;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(tamEscrita, total - feito));
      if (auto e = escrever(std::span(padrao.data() + feito % periodo, n)))
        falhar("escrita", e);
      feito += n;
    }
  });
  std::vector<std::uint8_t> buf(tamLeitura);
  for (std::uint64_t lidos = 0; lidos < total;) {
    auto n = ler(buf);
    if (!n)
      falhar("leitura", n.erro());
    if (std::memcmp(buf.data(), padrao.data() + lidos % periodo, *n) != 0) {
      std::fprintf(stderr, "bytes diferentes perto da posicao %llu\n",
                   static_cast<unsigned long long>(lidos));
      std::exit(1);
    }
    lidos += *n;
  }
  escritor.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
}

// Segundos de CPU do processo (usuário + sistema): numa máquina dividida com outros
// processos, o custo por byte diz mais que o relógio.
double cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double mibs(std::uint64_t bytes, double s) { return bytes / s / (1 << 20); }

ParTCP novoPar() {
  auto p = parTCP();
  if (!p)
    falhar("tcp", p.erro());
  return *p;
}

// Liga os dois fluxos por um par TCP novo, com os dois apertos ao mesmo tempo.
ParTCP ligar(Fluxo &a, Fluxo &b) {
  ParTCP p = novoPar();
  auto rb = std::async(std::launch::async, [&] { return b.Conectar(p.second); });
  Erro ea = a.Conectar(p.first);
  Erro eb = rb.get();
  if (ea)
    falhar("conectar a", ea);
  if (eb)
    falhar("conectar b", eb);
  return p;
}

double pelaFluxo(std::uint64_t total, Fluxo &a, Fluxo &b) {
  return transferir(
      total,
      [&](std::span<const std::uint8_t> d) {
        auto r = a.Write(d);
        return r ? Erro{} : r.erro();
      },
      [&](std::span<std::uint8_t> d) { return b.Read(d); });
}

} // namespace

int main(int argc, char **argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  auto intervalo = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 100);
  int rodadas = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::uint64_t total = mib << 20;
  std::printf("carga: %llu MiB num sentido, escritas de %zu KiB, leituras de %zu KiB, "
              "TCP em 127.0.0.1\n",
              static_cast<unsigned long long>(mib), tamEscrita >> 10, tamLeitura >> 10);

  // 1 e 2. Cópia TCP pura e a mesma carga por dois fluxos retomáveis sobre um transporte
  // TCP, alternadas em rodadas; vale a melhor de cada (a máquina é dividida com outros
  // processos, e uma rodada azarada não diz nada do código).
  double vPuro = 0, vFluxo = 0, cpuPuro = 0, cpuFluxo = 0;
  for (int rodada = 0; rodada < rodadas; ++rodada) {
    ParTCP puro = novoPar();
    double c0 = cpu();
    double s = transferir(
        total, [&](std::span<const std::uint8_t> d) { return puro.first->Escrever(d); },
        [&](std::span<std::uint8_t> d) { return puro.second->Ler(d); });
    if (mibs(total, s) > vPuro) {
      vPuro = mibs(total, s);
      cpuPuro = cpu() - c0;
    }
    auto a = Fluxo::Novo(60s), b = Fluxo::Novo(60s);
    ParTCP p = ligar(*a, *b);
    c0 = cpu();
    s = pelaFluxo(total, *a, *b);
    if (mibs(total, s) > vFluxo) {
      vFluxo = mibs(total, s);
      cpuFluxo = cpu() - c0;
    }
  }
  double gib = static_cast<double>(total) / (1 << 30);
  std::printf("melhor de %d rodadas alternadas:\n", rodadas);
  std::printf("TCP puro:             %8.1f MiB/s  (CPU %.2f s por GiB)\n", vPuro, cpuPuro / gib);
  std::printf("fluxo retomavel:      %8.1f MiB/s  (CPU %.2f s por GiB)\n", vFluxo, cpuFluxo / gib);
  std::printf("razao fluxo / TCP:    %8.2f (meta: pelo menos 0.6)\n", vFluxo / vPuro);

  // 3. Com o transporte derrubado a cada intervalo: o dono derruba, disca de novo e mede
  // da queda até o primeiro byte novo chegar ao outro lado.
  auto a = Fluxo::Novo(60s), b = Fluxo::Novo(60s);
  std::atomic<bool> parar = false;
  int quedas = 0;
  double somaRetomada = 0;
  std::thread dono([&] {
    ParTCP atual = ligar(*a, *b);
    for (;;) {
      std::this_thread::sleep_for(intervalo);
      if (parar)
        break;
      auto queda = std::chrono::steady_clock::now();
      atual.first->Fechar();
      atual.second->Fechar();
      atual = ligar(*a, *b);
      std::uint64_t antes = b->Recebidos();
      while (b->Recebidos() == antes && !parar)
        std::this_thread::sleep_for(50us);
      if (parar)
        break;
      somaRetomada +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - queda)
              .count();
      ++quedas;
    }
  });
  double sQuedas = pelaFluxo(total, *a, *b);
  parar = true;
  dono.join();
  std::printf("com queda a cada %lld ms: %8.1f MiB/s, %d quedas, retomada media %.2f ms "
              "(bytes conferidos)\n",
              static_cast<long long>(intervalo.count()), mibs(total, sQuedas), quedas,
              quedas ? somaRetomada / quedas : 0.0);
  return 0;
}

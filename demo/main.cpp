// tavrel-demo: uma sessão de aparelho inteira neste PC, com processos de verdade: o servidor de
// retransmissão, o agente do cliente com aparelhos simulados e o agente do técnico com o
// substituto do cliente USB/IP. O técnico conecta a porta serial simulada (eco), a demonstração
// passa dados por ela, mostra o que mediu e devolve o aparelho ao cliente.
//
//   tavrel-demo [--curta] [--mib N]
// Com TAVREL_TESTE_QUEDA=1 os túneis caem a cada 0,5–1,5 s e a demonstração conta as quedas.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cena.hpp"
#include "usbdk/simulado.hpp"

using namespace tavrel;
using namespace tavrel::cena;

namespace {

using Relogio = std::chrono::steady_clock;
const Relogio::time_point Inicio = Relogio::now();

void linha(const std::string &s) {
  double t = std::chrono::duration<double>(Relogio::now() - Inicio).count();
  std::printf("[%6.1fs] %s\n", t, s.c_str());
  std::fflush(stdout);
}

double micros(Duracao d) { return std::chrono::duration<double, std::micro>(d).count(); }

Erro rodar(Cena &c, std::uint64_t mib, bool curta) {
  const std::string serial = usbdk::simulado::IdSerial;
  if (Erro e = c.entrarTecnico())
    return e;
  if (Erro e = c.juntarCliente())
    return e;
  auto porta = c.conectar(serial);
  if (!porta)
    return porta.erro();
  auto p = PortaSerial::Abrir(*porta);
  if (!p)
    return p.erro();

  const int vezes = curta ? 50 : 500;
  linha(fmt::format("medindo {} idas e voltas de 64 bytes pela porta serial remota", vezes));
  auto tempos = idasEVoltas(**p, vezes);
  if (!tempos)
    return tempos.erro();

  linha(fmt::format("ecoando {} MiB pela porta serial remota (escrita e leitura ao mesmo tempo)",
                    mib));
  auto m = ecoar(**p, mib << 20);
  if (!m)
    return m.erro();
  // A latência dos túneis que o agente mede e mostra na página.
  std::optional<std::int64_t> latencia;
  for (int i = 0; i < 50 && !(latencia = c.latenciaTecnico(serial)); ++i)
    std::this_thread::sleep_for(100ms);

  linha("resultado:");
  linha(
      fmt::format("  bytes levados e trazidos de volta, conferidos: {} + {}", m->bytes, m->bytes));
  linha(fmt::format("  vazao do eco: {:.1f} MiB/s em cada sentido ({:.2f} s)", m->mibPorSegundo(),
                    m->segundos));
  linha(fmt::format("  ida e volta de 64 bytes: mediana {:.0f} us", micros(mediana(*tempos))));
  linha(latencia ? fmt::format("  latencia do tunel medida pelo agente: {} ms", *latencia)
                 : std::string("  latencia do tunel medida pelo agente: ainda sem medida"));
  linha(fmt::format("  quedas de transporte superadas: {} no tecnico, {} no cliente",
                    c.quedasTecnico(), c.quedasCliente()));

  p->reset();
  if (Erro e = c.desconectar(serial))
    return e;
  if (!esperarAte([&] { return c.listadoNoCliente(serial); }, 5s))
    return Erro("o aparelho nao voltou a lista do cliente");
  linha("aparelho de volta na lista do cliente");
  return {};
}

} // namespace

int main(int argc, char **argv) {
  bool curta = false;
  std::uint64_t mib = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--curta")
      curta = true;
    else if (a == "--mib" && i + 1 < argc)
      mib = std::strtoull(argv[++i], nullptr, 10);
    else {
      std::fprintf(stderr, "uso: tavrel-demo [--curta] [--mib N]\n");
      return 2;
    }
  }
  const char *q = std::getenv("TAVREL_TESTE_QUEDA");
  const bool quedas = q && std::string(q) == "1";
  if (mib == 0)
    mib = curta && !quedas ? 4 : 64;

  linha(quedas ? "demo: sessao de aparelho com quedas de tunel a cada 0,5-1,5 s"
               : "demo: sessao de aparelho pelo servidor de retransmissao");
  auto c = Cena::Montar({.bin = pastaDosProgramas(), .quedas = quedas, .progresso = linha});
  if (!c) {
    linha("demo: FALHOU: " + c.erro().texto());
    return 1;
  }
  Erro e = rodar(**c, mib, curta);
  if (e) {
    (*c)->manter = true;
    linha("demo: FALHOU: " + e.texto());
    linha("logs em " + (*c)->pasta().string());
    return 1;
  }
  linha("demo: ok");
  return 0;
}

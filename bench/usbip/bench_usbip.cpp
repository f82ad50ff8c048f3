// Benchmark do servidor USB/IP contra o aparelho simulado de laço, em loopback TCP:
// idas e voltas de URB por segundo (controle e bulk pequenos) e vazão bulk com várias
// transferências em andamento, comparada na mesma execução com uma cópia TCP crua.
//   bench_usbip [MiB=256] [em_voo=8] [pedaco_KiB=64]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "usbdk/simulado.hpp"
#include "usbip/conexao_tcp.hpp"
#include "usbiphost/host.hpp"
#include "usbiphost/servidor_tcp.hpp"

using namespace tavrel;
using namespace tavrel::usbiphost;
using Relogio = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void falhar(const std::string &o) {
  std::fprintf(stderr, "falhou: %s\n", o.c_str());
  std::exit(1);
}

double segundos(Relogio::time_point a) {
  return std::chrono::duration<double>(Relogio::now() - a).count();
}

Pedido bulk(bool in, std::uint32_t tamanho, Bytes dados = {}) {
  Pedido p;
  p.endpoint = 1;
  p.in = in;
  p.tamanho = tamanho;
  p.dados = std::move(dados);
  return p;
}

// Idas e voltas síncronas por segundo de uma sequência de pedidos, por ~1 s.
double idasEVoltas(Cliente &c, const std::vector<Pedido> &ciclo) {
  auto ini = Relogio::now();
  std::size_t n = 0;
  while (segundos(ini) < 1.0) {
    for (const auto &p : ciclo) {
      auto r = c.Transferir(p);
      if (!r || r->Status != 0)
        falhar("ida e volta");
      ++n;
    }
  }
  return double(n) / segundos(ini);
}

// Empurra total bytes pelo laço com emVoo OUT e emVoo IN em andamento; devolve MiB/s.
// As IN que sobram no fim respondem depois (no fechamento): o estado vive enquanto elas.
double vazaoBulk(Cliente &c, std::size_t total, std::size_t emVoo, std::size_t pedaco) {
  struct Estado {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t enviados = 0, recebidos = 0, outs = 0, ins = 0;
    bool erro = false;
  };
  auto e = std::make_shared<Estado>();
  Bytes padrao(pedaco);
  for (std::size_t i = 0; i < pedaco; ++i)
    padrao[i] = std::uint8_t(i * 7);
  auto ini = Relogio::now();
  std::unique_lock t(e->mu);
  while (e->recebidos < total && !e->erro) {
    while (e->outs < emVoo && e->enviados < total) {
      e->enviados += pedaco;
      ++e->outs;
      t.unlock();
      auto r = c.Submeter(bulk(false, std::uint32_t(pedaco), padrao), [e](Resposta r) {
        std::lock_guard g(e->mu);
        e->erro |= r.Tipo == usbip::RetSubmit && r.Status != 0;
        --e->outs;
        e->cv.notify_all();
      });
      t.lock();
      if (!r)
        falhar(r.erro().texto());
    }
    while (e->ins < emVoo) {
      ++e->ins;
      t.unlock();
      auto r = c.Submeter(bulk(true, std::uint32_t(pedaco)), [e](Resposta r) {
        std::lock_guard g(e->mu);
        if (r.Tipo == usbip::RetSubmit && r.Status == 0)
          e->recebidos += r.Dados.size();
        --e->ins;
        e->cv.notify_all();
      });
      t.lock();
      if (!r)
        falhar(r.erro().texto());
    }
    e->cv.wait(t, [&] {
      return e->erro || e->recebidos >= total || (e->outs < emVoo && e->enviados < total) ||
             e->ins < emVoo;
    });
  }
  double s = segundos(ini);
  if (e->erro)
    falhar("vazao bulk");
  return double(total) / (1 << 20) / s;
}

// Cópia TCP crua em loopback: o cliente escreve, o servidor devolve, o cliente lê; MiB/s.
double vazaoTCP(std::size_t total, std::size_t pedaco) {
  auto escuta = usbip::EscutaTCP::Abrir(0);
  if (!escuta)
    falhar(escuta.erro().texto());
  std::thread eco([&] {
    auto c = (*escuta)->Aceitar();
    if (!c)
      return;
    Bytes b(pedaco);
    for (;;) {
      auto n = (*c)->Read(b);
      if (!n || !(*c)->Write(std::span(b).first(*n)))
        return;
    }
  });
  auto c = usbip::ConectarTCP("127.0.0.1", (*escuta)->Porta());
  if (!c)
    falhar(c.erro().texto());
  Bytes envio(pedaco, 0x5A);
  auto ini = Relogio::now();
  std::thread escritor([&] {
    for (std::size_t e = 0; e < total; e += pedaco)
      (*c)->Write(envio);
  });
  Bytes b(pedaco);
  for (std::size_t lidos = 0; lidos < total;) {
    auto n = (*c)->Read(b);
    if (!n)
      falhar("tcp");
    lidos += *n;
  }
  double s = segundos(ini);
  escritor.join();
  (*c)->Close();
  eco.join();
  return double(total) / (1 << 20) / s;
}

} // namespace

int main(int argc, char **argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::size_t emVoo = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8;
  std::size_t pedaco = (argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 64) << 10;
  std::size_t total = mib << 20;
  usbdk::usarSimulado(true);
  auto s = ServidorTCP::Capturar(usbdk::simulado::IdLaco);
  if (!s)
    falhar(s.erro().texto());
  auto c = Cliente::Conectar("127.0.0.1", (*s)->Porta());
  if (!c)
    falhar(c.erro().texto());
  if (auto d = (*c)->Importar("1-1"); !d)
    falhar(d.erro().texto());
  if (auto e = (*c)->Enumerar(); !e)
    falhar(e.erro().texto());

  double controle = idasEVoltas(**c, {Pedido::controle(0x80, 0, 0, 0, 2)});
  double bulkPequeno = idasEVoltas(**c, {bulk(false, 64, Bytes(64, 1)), bulk(true, 64)});
  std::printf("idas e voltas de URB: controle %.0f/s, bulk 64 B %.0f/s\n", controle, bulkPequeno);

  double usbip = vazaoBulk(**c, total, emVoo, pedaco);
  double tcp = vazaoTCP(total, pedaco);
  std::printf("vazao bulk (%zu MiB, %zu OUT + %zu IN em andamento, %zu KiB): %.1f MiB/s\n", mib,
              emVoo, emVoo, pedaco >> 10, usbip);
  std::printf("copia TCP crua em loopback (ida e volta): %.1f MiB/s\n", tcp);
  std::printf("razao usbip/tcp: %.3f\n", usbip / tcp);
  (*c)->Fechar();
  return 0;
}

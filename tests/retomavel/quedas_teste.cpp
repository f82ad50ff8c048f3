// Entrega exata nos dois sentidos enquanto os transportes caem o tempo todo: no meio de
// quadros, no meio do aperto de mão, com leituras fatiadas e entregas atrasadas.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "auxiliares.hpp"
#include "entregador.hpp"
#include "retomavel/tcp.hpp"

namespace tavrel::retomavel::teste {

// Escreve total bytes da sequência da semente em pedaços de tamanhos variados.
void escreverSequencia(Fluxo &f, std::uint64_t semente, std::size_t total) {
  Gerador g(semente);
  std::mt19937 rng(static_cast<unsigned>(semente));
  Bytes buf;
  for (std::size_t feito = 0; feito < total;) {
    std::size_t n = std::min<std::size_t>(total - feito, 1 + rng() % 200000);
    buf.resize(n);
    g.preencher(buf);
    auto r = f.Write(buf);
    ASSERT_TRUE(r.ok()) << r.erro().texto();
    feito += n;
  }
}

// Lê total bytes e confere com a sequência da semente.
void conferirSequencia(Fluxo &f, std::uint64_t semente, std::size_t total) {
  Gerador g(semente);
  Bytes buf(65536), esperado(65536);
  for (std::size_t lidos = 0; lidos < total;) {
    auto r = f.Read(std::span(buf).first(std::min(buf.size(), total - lidos)));
    ASSERT_TRUE(r.ok()) << r.erro().texto() << " depois de " << lidos << " bytes";
    g.preencher(std::span(esperado).first(*r));
    ASSERT_EQ(std::memcmp(buf.data(), esperado.data(), *r), 0)
        << "bytes diferentes entre " << lidos << " e " << lidos + *r;
    lidos += *r;
  }
}

struct Ligacao {
  std::shared_ptr<Transporte> a, b;
  std::function<void()> derrubar;
};

struct Placar {
  int quedas = 0;
  int apertosFalhos = 0;
};

// Faz o papel do dono dos dois fluxos: liga por um transporte novo, deixa correr um pouco,
// derruba e repete até parar; por fim deixa uma ligação sã.
// nova(true) dá uma ligação sem falhas marcadas, para a última.
Placar dono(Fluxo &a, Fluxo &b, std::atomic<bool> &parar, std::function<Ligacao(bool)> nova,
            std::function<Duracao()> vida) {
  Placar p;
  std::vector<Ligacao> guardadas;
  for (;;) {
    bool ultima = parar.load();
    Ligacao l = nova(ultima);
    auto rb = std::async(std::launch::async, [&] { return b.Conectar(l.b); });
    Erro ea = a.Conectar(l.a);
    Erro eb = rb.get();
    EXPECT_FALSE(a.Encerrado()) << a.Encerrado().texto();
    EXPECT_FALSE(b.Encerrado()) << b.Encerrado().texto();
    if (a.Encerrado() || b.Encerrado())
      return p;
    if (ultima && !ea && !eb) {
      guardadas.push_back(l);
      return p;
    }
    if (ultima)
      continue;
    if (ea || eb) {
      ++p.apertosFalhos;
      l.derrubar();
      continue;
    }
    // Fica ligado até cair sozinho ou até o fim da vida sorteada.
    a.Caiu().esperar(vida());
    l.derrubar();
    ++p.quedas;
  }
}

void transferirComQuedas(std::size_t total, std::function<Ligacao(bool)> nova,
                         std::function<Duracao()> vida, int minimoQuedas) {
  Tempos tempos = temposRapidos();
  auto a = Fluxo::Novo(30s, tempos);
  auto b = Fluxo::Novo(30s, tempos);
  std::atomic<bool> parar = false;
  Placar placar;
  std::thread tDono([&] { placar = dono(*a, *b, parar, nova, vida); });
  {
    // Os dois lados escrevem e leem ao mesmo tempo.
    std::jthread ea([&] { escreverSequencia(*a, 1, total); });
    std::jthread eb([&] { escreverSequencia(*b, 2, total); });
    std::jthread la([&] { conferirSequencia(*a, 2, total); });
    conferirSequencia(*b, 1, total);
  }
  parar = true;
  tDono.join();
  EXPECT_GE(placar.quedas, minimoQuedas);
  std::printf("%d quedas, %d apertos falhos\n", placar.quedas, placar.apertosFalhos);

  // Fim pedido por a: b vê o fim do fluxo, e não um erro.
  a->Close();
  Bytes buf(16);
  EXPECT_TRUE(b->Read(buf).erro().e(TipoErro::Fim)) << b->Encerrado().texto();
  EXPECT_EQ(b->Write(buf).erro().texto(), "fluxo encerrado");
}

// Sob os sanitizadores tudo fica dezenas de vezes mais lento: menos bytes, mesma proporção
// de quedas por byte transferido.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::size_t escala = 8;
#else
constexpr std::size_t escala = 1;
#endif

// Quedas contadas em bytes, leituras fatiadas, entregas atrasadas; com entrega, o que chega é
// tratado na linha do transporte, com quadros partidos entre entregas.
void memoriaComQuedas(bool entrega) {
  std::mt19937_64 rng(20261216);
  auto nova = [&](bool sa) {
    auto par = criarParMemoria(16384 + rng() % (512 << 10));
    // Quedas contadas em bytes: o número delas não depende da velocidade da máquina. A última
    // ligação fica sã: o quadro de fim do Close precisa chegar.
    if (!sa) {
      par.a->DerrubarApos(rng() % ((1 << 20) / escala));
      par.b->DerrubarApos(rng() % ((1 << 20) / escala));
    }
    switch (sa ? 4 : rng() % 5) {
    case 0: // no meio do aperto de mão (13 bytes) ou logo depois
      par.a->DerrubarApos(rng() % 30);
      break;
    case 1:
      par.a->Fatiar(1 + rng() % 4096);
      par.b->Fatiar(1 + rng() % 64);
      break;
    case 2:
      par.b->Atrasar(std::chrono::microseconds(rng() % 2000));
      break;
    default:
      break;
    }
    auto derrubar = [t = par.a] { t->Derrubar(); };
    if (entrega)
      return Ligacao{std::make_shared<Entregador>(par.a), std::make_shared<Entregador>(par.b),
                     derrubar};
    return Ligacao{par.a, par.b, derrubar};
  };
  auto vida = [&] { return Duracao(std::chrono::microseconds(rng() % 20000)); };
  transferirComQuedas((std::size_t{64} << 20) / escala, nova, vida, 200);
}

TEST(Quedas, SessentaEQuatroMiBEmMemoriaComCentenasDeQuedas) { memoriaComQuedas(false); }
TEST(Quedas, SessentaEQuatroMiBComEntregaNaLinhaDoTransporte) { memoriaComQuedas(true); }

// O transporte TCP cru é POSIX (benchmarks do Linux).
#ifndef _WIN32
TEST(Quedas, TCPComQuedas) {
  auto nova = [](bool) {
    auto par = parTCP();
    EXPECT_TRUE(par.ok()) << par.erro().texto();
    auto [a, b] = *par;
    return Ligacao{a, b, [a] { a->Fechar(); }};
  };
  // Sem escala: as quedas aqui vêm do relógio, e o loopback sob os sanitizadores ainda é rápido
  // (2 MiB passavam antes da segunda queda).
  auto vida = [] { return Duracao(5ms); };
  transferirComQuedas(std::size_t{16} << 20, nova, vida, 3);
}
#endif

} // namespace tavrel::retomavel::teste

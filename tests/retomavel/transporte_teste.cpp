#include <gtest/gtest.h>

#include <thread>

#include "auxiliares.hpp"
#include "retomavel/tcp.hpp"

namespace tavrel::retomavel::teste {

Resultado<std::string> lerAlgo(Transporte &t, std::size_t max = 1000) {
  std::string s(max, '\0');
  auto n = t.Ler(std::span(reinterpret_cast<std::uint8_t *>(s.data()), s.size()));
  if (!n)
    return n.erro();
  s.resize(*n);
  return s;
}

TEST(TransporteMemoria, DerrubarAposEntregaOsNBytesEDepoisFalha) {
  auto par = criarParMemoria();
  par.a->DerrubarApos(30);
  EXPECT_EQ(par.a->Escrever(Bytes(100, 'x')).texto(), "conexao derrubada");
  auto r = lerAlgo(*par.b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 30u);
  EXPECT_EQ(lerAlgo(*par.b).erro().texto(), "conexao derrubada");
  EXPECT_TRUE(par.b->Escrever(Bytes(1, 'y')));
}

TEST(TransporteMemoria, DerrubarPerdeOQueEstavaEmTransito) {
  auto par = criarParMemoria();
  ASSERT_FALSE(par.a->Escrever(bytesDe("perdido")));
  par.b->Derrubar();
  EXPECT_EQ(lerAlgo(*par.b).erro().texto(), "conexao derrubada");
  EXPECT_EQ(lerAlgo(*par.a).erro().texto(), "conexao derrubada");
}

TEST(TransporteMemoria, TravarFatiarAtrasarEPrazos) {
  auto par = criarParMemoria(16);
  // Travado: nada chega, a leitura vence o prazo; a escrita além da capacidade também.
  par.a->Travar(true);
  ASSERT_FALSE(par.a->Escrever(bytesDe("abc")));
  par.b->PrazoLeitura(Relogio::now() + 50ms);
  EXPECT_TRUE(lerAlgo(*par.b).erro().e(TipoErro::Tempo));
  par.a->PrazoEscrita(Relogio::now() + 50ms);
  EXPECT_TRUE(par.a->Escrever(Bytes(20, 'z')).e(TipoErro::Tempo));
  par.a->Travar(false);
  par.b->PrazoLeitura(Instante{});
  par.a->Fatiar(2); // vale para o que a envia
  auto r = lerAlgo(*par.b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "ab");

  auto atrasado = criarParMemoria();
  atrasado.a->Atrasar(80ms);
  auto inicio = Relogio::now();
  ASSERT_FALSE(atrasado.a->Escrever(bytesDe("x")));
  EXPECT_EQ(lerAlgo(*atrasado.b).valor(), "x");
  EXPECT_GE(Relogio::now() - inicio, 80ms);
}

TEST(TransporteMemoria, FecharUmaPonta) {
  auto par = criarParMemoria();
  ASSERT_FALSE(par.a->Escrever(bytesDe("ultimo")));
  par.a->Fechar();
  // Quem fechou falha; o outro lado lê o que já estava a caminho e depois o fim.
  EXPECT_EQ(lerAlgo(*par.a).erro().texto(), "transporte fechado");
  EXPECT_EQ(lerAlgo(*par.b).valor(), "ultimo");
  EXPECT_TRUE(lerAlgo(*par.b).erro().e(TipoErro::Fim));
  EXPECT_FALSE(par.b->Escrever(bytesDe("x")));

  // Fechar acorda uma leitura bloqueada da própria ponta.
  auto outro = criarParMemoria();
  std::thread fecha([&] {
    std::this_thread::sleep_for(20ms);
    outro.b->Fechar();
  });
  EXPECT_EQ(lerAlgo(*outro.b).erro().texto(), "transporte fechado");
  fecha.join();
}

// O transporte TCP cru é POSIX (benchmarks do Linux); no Windows o fluxo anda sobre os túneis.
#ifndef _WIN32
TEST(TransporteTCP, IdaEVoltaPrazosEFechamento) {
  auto par = parTCP();
  ASSERT_TRUE(par.ok()) << par.erro().texto();
  auto [a, b] = *par;
  ASSERT_FALSE(a->Escrever(bytesDe("ola")));
  EXPECT_EQ(lerAlgo(*b).valor(), "ola");

  b->PrazoLeitura(Relogio::now() + 50ms);
  EXPECT_TRUE(lerAlgo(*b).erro().e(TipoErro::Tempo));

  // Ninguém lê: a escrita enche os buffers do sistema e vence o prazo.
  a->PrazoEscrita(Relogio::now() + 100ms);
  EXPECT_TRUE(a->Escrever(Bytes(64 << 20, 1)).e(TipoErro::Tempo));

  // Fechar acorda uma leitura bloqueada sem prazo; o outro lado lê o que havia e o fim.
  b->PrazoLeitura(Instante{});
  auto c = parTCP();
  ASSERT_TRUE(c.ok());
  auto [x, y] = *c;
  std::thread fecha([&] {
    std::this_thread::sleep_for(30ms);
    y->Fechar();
  });
  EXPECT_FALSE(lerAlgo(*y).ok());
  fecha.join();
  EXPECT_TRUE(lerAlgo(*x).erro().e(TipoErro::Fim));
}
#endif

} // namespace tavrel::retomavel::teste

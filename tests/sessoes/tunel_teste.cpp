#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agente/tunel.hpp"
#include "retomavel/memoria.hpp"

namespace tavrel::agente {
namespace {

using namespace std::chrono_literals;

TEST(Tunel, UrlComBaseDoServidorEValoresEscapados) {
  EXPECT_EQ(urlTunel("wss://relay:8443/ws", "abc123", 2, "dono"),
            "wss://relay:8443/tunel?sessao=abc123&canal=2&lado=dono");
  EXPECT_EQ(urlTunel("wss://relay:8443/x", "s", 1, "tecnico"),
            "wss://relay:8443/x/tunel?sessao=s&canal=1&lado=tecnico");
  // A sessão vem da rede: nada nela muda a consulta.
  EXPECT_EQ(urlTunel("wss://r/ws", "a b&canal=9#x", 1, "dono"),
            "wss://r/tunel?sessao=a%20b%26canal%3D9%23x&canal=1&lado=dono");
}

TEST(Tunel, AtrasoDoModoDeQueda) {
  struct Caso {
    const char* valor;
    std::int64_t relogioNs;
    std::optional<Duracao> esperado;
  };
  const Caso casos[] = {
      {nullptr, 0, std::nullopt},      {"0", 5, std::nullopt},  {"-1", 5, std::nullopt},
      {"abc", 5, std::nullopt},        {"1x", 5, std::nullopt}, {"", 5, std::nullopt},
      {"1", 0, 500ms},                 {"1", 999'999'999, 1499ms},
      {"1", 1'000'000'123, 623ms},     {"3", 2'999, 500ms + 2999ms},
  };
  for (const auto& c : casos)
    EXPECT_EQ(atrasoDeQueda(c.valor, c.relogioNs), c.esperado) << (c.valor ? c.valor : "null");
}

// manterFluxo com um "servidor" em memória: cada discagem cria um par e liga a outra ponta
// ao fluxo do outro lado, como o servidor de retransmissão faria.
TEST(Tunel, ManterFluxoReconectaDepoisDeCadaQuedaEParaNoFim) {
  retomavel::Tempos rapidos;
  rapidos.tique = 100ms;
  auto a = retomavel::Fluxo::Novo(10s, rapidos);
  auto b = retomavel::Fluxo::Novo(10s, rapidos);
  std::mutex mu;
  std::shared_ptr<retomavel::TransporteMemoria> atual;
  std::vector<std::jthread> lados;
  std::atomic<int> discagens = 0;
  FuncaoDiscar discar = [&]() -> Resultado<std::shared_ptr<retomavel::Transporte>> {
    ++discagens;
    auto par = retomavel::criarParMemoria();
    std::lock_guard trava(mu);
    atual = par.a;
    lados.emplace_back([b, outro = par.b] { (void)b->Conectar(outro); });
    return std::shared_ptr<retomavel::Transporte>(par.a);
  };
  std::jthread mantem([&] { manterFluxo(a, 1, "tecnico", discar); });

  std::vector<std::uint8_t> dados(300000);
  for (std::size_t i = 0; i < dados.size(); ++i) dados[i] = std::uint8_t(i * 7);
  std::vector<std::uint8_t> recebido;
  std::jthread leitor([&] {
    std::vector<std::uint8_t> buf(65536);
    while (recebido.size() < dados.size()) {
      auto n = b->Read(buf);
      if (!n) return;
      recebido.insert(recebido.end(), buf.begin(), buf.begin() + *n);
    }
  });
  for (std::size_t feito = 0; feito < dados.size(); feito += 100000) {
    ASSERT_TRUE(a->Write(std::span(dados.data() + feito, 100000)));
    std::this_thread::sleep_for(50ms);
    std::lock_guard trava(mu);
    if (atual) atual->Derrubar();
  }
  leitor.join();
  EXPECT_TRUE(recebido == dados);
  EXPECT_GE(discagens.load(), 3);

  a->Close();
  mantem.join(); // volta sozinho quando o fluxo acaba
  b->Close();
}

} // namespace
} // namespace tavrel::agente

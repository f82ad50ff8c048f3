#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <thread>
#include <vector>

#include "../agente/discar.hpp"
#include "../agente/roteiro.hpp"
#include "../retomavel/entregador.hpp"
#include "agente/paraferramenta.hpp"
#include "agente/tunel.hpp"
#include "comum/linha.hpp"
#include "comum/sincronia.hpp"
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
    const char *valor;
    std::int64_t relogioNs;
    std::optional<Duracao> esperado;
  };
  const Caso casos[] = {
      {nullptr, 0, std::nullopt},
      {"0", 5, std::nullopt},
      {"-1", 5, std::nullopt},
      {"abc", 5, std::nullopt},
      {"1x", 5, std::nullopt},
      {"", 5, std::nullopt},
      {"1", 0, 500ms},
      {"1", 999'999'999, 1499ms},
      {"1", 1'000'000'123, 623ms},
      {"3", 2'999, 500ms + 2999ms},
  };
  for (const auto &c : casos)
    EXPECT_EQ(atrasoDeQueda(c.valor, c.relogioNs), c.esperado) << (c.valor ? c.valor : "null");
}

// manterFluxo com um "servidor" em memória: cada discagem cria um par e liga a outra ponta
// ao fluxo do outro lado, como o servidor de retransmissão faria. O lado do agente entrega o
// que chega, como o WebSocket.
TEST(Tunel, ManterFluxoReconectaDepoisDeCadaQuedaEParaNoFim) {
  retomavel::Tempos rapidos;
  rapidos.tique = 100ms;
  LinhaES linha;
  auto a = retomavel::Fluxo::Novo(10s, rapidos, &linha);
  auto b = retomavel::Fluxo::Novo(10s, rapidos);
  std::mutex mu;
  std::shared_ptr<retomavel::TransporteMemoria> atual;
  std::vector<std::jthread> lados;
  std::atomic<int> discagens = 0;
  FuncaoDiscar discar = [&](std::stop_token, AoDiscarTunel pronto) {
    auto par = retomavel::criarParMemoria();
    {
      std::lock_guard trava(mu);
      atual = par.a;
      ++discagens;
      lados.emplace_back([b, outro = par.b] { (void)b->Conectar(outro); });
    }
    pronto(std::shared_ptr<retomavel::Transporte>(
        std::make_shared<retomavel::teste::Entregador>(par.a)));
  };
  Sinal saiu;
  manterFluxo(linha, a, 1, "tecnico", discar, {}, [&] { saiu.disparar(); });

  std::vector<std::uint8_t> dados(300000);
  for (std::size_t i = 0; i < dados.size(); ++i)
    dados[i] = std::uint8_t(i * 7);
  std::vector<std::uint8_t> recebido;
  std::jthread leitor([&] {
    std::vector<std::uint8_t> buf(65536);
    while (recebido.size() < dados.size()) {
      auto n = b->Read(buf);
      if (!n)
        return;
      recebido.insert(recebido.end(), buf.begin(), buf.begin() + *n);
    }
  });
  // Cada queda só depois da rediscagem anterior: com a máquina carregada, um prazo fixo
  // derrubava de novo o transporte já derrubado e contava uma discagem a menos.
  auto esperarDiscagens = [&](int n) {
    auto limite = std::chrono::steady_clock::now() + 10s;
    while (discagens.load() < n && std::chrono::steady_clock::now() < limite)
      std::this_thread::sleep_for(5ms);
    return discagens.load() >= n;
  };
  bool rediscou = esperarDiscagens(1);
  for (std::size_t feito = 0; rediscou && feito < dados.size(); feito += 100000) {
    ASSERT_TRUE(a->Write(std::span(dados.data() + feito, 100000)));
    std::this_thread::sleep_for(20ms);
    int antes = discagens.load();
    {
      std::lock_guard trava(mu);
      atual->Derrubar();
    }
    rediscou = esperarDiscagens(antes + 1);
  }
  EXPECT_TRUE(rediscou) << "manterFluxo não rediscou depois da queda";
  if (!rediscou) { // fecha os dois lados para as threads do teste voltarem
    a->Close();
    b->Close();
  }
  leitor.join();
  EXPECT_TRUE(recebido == dados);

  a->Close();
  EXPECT_TRUE(saiu.esperar(5s)); // para sozinho quando o fluxo acaba
  b->Close();
}

// A parada do agente não espera o fluxo acabar: manterFluxo para logo, esteja ele entre
// tentativas, numa discagem presa (que recebe a parada) ou com um transporte vivo.
TEST(Tunel, ManterFluxoParaNaParadaEmQualquerFase) {
  auto outro = retomavel::Fluxo::Novo(10s);
  std::vector<std::jthread> lados;
  struct Caso {
    const char *nome;
    FuncaoDiscar discar;
  };
  const Caso casos[] = {
      {"discagem recusada",
       [](std::stop_token, AoDiscarTunel pronto) { pronto(Erro("recusado")); }},
      {"discagem presa",
       [&](std::stop_token p, AoDiscarTunel pronto) {
         lados.emplace_back([p, pronto] {
           dormir(60s, p);
           pronto(Erro("desistiu"));
         });
       }},
      {"transporte vivo",
       [&](std::stop_token, AoDiscarTunel pronto) {
         auto par = retomavel::criarParMemoria();
         lados.emplace_back([outro, b = par.b] { (void)outro->Conectar(b); });
         pronto(std::shared_ptr<retomavel::Transporte>(
             std::make_shared<retomavel::teste::Entregador>(par.a)));
       }},
  };
  LinhaES linha;
  for (const auto &c : casos) {
    SCOPED_TRACE(c.nome);
    auto f = retomavel::Fluxo::Novo(10s, {}, &linha);
    std::stop_source parar;
    Sinal saiu;
    manterFluxo(linha, f, 1, "tecnico", c.discar, parar.get_token(), [&] { saiu.disparar(); });
    std::this_thread::sleep_for(300ms); // já na fase do caso
    EXPECT_FALSE(saiu.disparado());
    const auto t0 = std::chrono::steady_clock::now();
    parar.request_stop();
    EXPECT_TRUE(saiu.esperar(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_FALSE(f->Encerrado()); // parou pela parada, não pelo fim do fluxo
    f->Close();
  }
  lados.clear();
  outro->Close();
}

// ---- A conexão do túnel contra um servidor WebSocket de verdade (TLS fixado) ----

std::string lerAte(retomavel::Transporte &t, std::size_t n) {
  std::string r;
  std::uint8_t buf[64];
  t.PrazoLeitura(retomavel::Relogio::now() + 5s);
  while (r.size() < n) {
    auto k = t.Ler(std::span(buf, std::min(sizeof buf, n - r.size())));
    if (!k)
      return r + "<" + k.erro().texto() + ">";
    r.append(buf, buf + *k);
  }
  return r;
}

TEST(ConexaoTunel, MensagensBinariasNosDoisSentidosTextoIgnoradoEFechamento) {
  teste::ServidorRoteiro srv;
  LinhaES linha;
  auto t =
      teste::discarTunelEsperando(linha, ClienteHTTP(Duracao::zero(), srv.certificado().digest),
                                  srv.urlWS(), 5s, LimiteMensagemTunel);
  ASSERT_TRUE(t) << t.erro().texto();
  auto c = srv.aceitar();
  ASSERT_TRUE(c);
  // Cada escrita chega como uma mensagem (o servidor confere a máscara).
  const std::string a = "abc", b(70000, 'z');
  const std::span<const std::uint8_t> partes[] = {
      std::span(reinterpret_cast<const std::uint8_t *>(a.data()), a.size()),
      std::span(reinterpret_cast<const std::uint8_t *>(b.data()), b.size())};
  ASSERT_FALSE((*t)->EscreverPartes(partes));
  EXPECT_EQ(c->ler(), a + b);
  // Do servidor: o texto não entra no fluxo de bytes; as binárias se juntam.
  c->escrever("ignorado");
  c->escrever("0123", true);
  c->escrever(std::string(40000, 'q'), true);
  EXPECT_EQ(lerAte(**t, 4 + 40000), "0123" + std::string(40000, 'q'));
  c->fechar(1000);
  std::uint8_t um[1];
  auto fim = (*t)->Ler(um);
  ASSERT_FALSE(fim);
  EXPECT_TRUE(fim.erro().e(TipoErro::Fim)) << fim.erro().texto();
}

TEST(ConexaoTunel, RecusasDoServidorEDoCertificado) {
  teste::ServidorRoteiro srv;
  srv.recusarWS(404);
  LinhaES linha;
  auto recusado =
      teste::discarTunelEsperando(linha, ClienteHTTP(Duracao::zero(), srv.certificado().digest),
                                  srv.urlWS(), 5s, LimiteMensagemTunel);
  ASSERT_FALSE(recusado);
  EXPECT_EQ(recusado.erro().texto(), "o servidor recusou o tunel (HTTP 404)");
  srv.recusarWS(0);
  auto outro =
      teste::discarTunelEsperando(linha, ClienteHTTP(Duracao::zero(), std::string(64, 'a')),
                                  srv.urlWS(), 5s, LimiteMensagemTunel);
  ASSERT_FALSE(outro);
  EXPECT_EQ(outro.erro().texto(), errCertificado().texto());
  // Com certificado fixado, sem TLS não se disca.
  auto semTls =
      teste::discarTunelEsperando(linha, ClienteHTTP(Duracao::zero(), srv.certificado().digest),
                                  "ws://127.0.0.1:1/tunel", 5s, LimiteMensagemTunel);
  EXPECT_FALSE(semTls);
}

// Em ordem com o socket cheio: o que tentar não manda fica com a tarefa que escreve, à frente
// do que chegar depois, e o que vem da leitura do fluxo acorda essa tarefa. Quando a
// ferramenta some, escrever volta false.
// Um par de conexões de loopback: a da ferramenta e a do agente.
std::pair<std::unique_ptr<usbip::ConexaoTCP>, std::shared_ptr<usbip::ConexaoTCP>> parTCP() {
  auto escuta = usbip::EscutaTCP::Abrir();
  EXPECT_TRUE(escuta.ok());
  auto leitor = usbip::ConectarTCP("127.0.0.1", (*escuta)->Porta());
  auto lado = (*escuta)->Aceitar();
  EXPECT_TRUE(leitor.ok() && lado.ok());
  return {std::move(*leitor), std::shared_ptr<usbip::ConexaoTCP>(std::move(*lado))};
}

std::vector<std::uint8_t> padrao(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13));
  return v;
}

TEST(ParaFerramenta, EmOrdemComOSocketCheio) {
  auto [leitor, lado] = parTCP();
  ParaFerramenta para(lado);
  std::atomic<bool> escreveu{false};
  std::thread escritor([&] { escreveu = para.escrever(); });

  const auto todos = padrao(std::size_t{8} << 20);
  // Quem lê é lento: o socket enche, e tentar manda só uma parte ou nada.
  std::vector<std::uint8_t> lidos;
  std::thread ferramenta([&] {
    std::vector<std::uint8_t> buf(4096);
    for (int i = 0; lidos.size() < todos.size(); ++i) {
      auto n = leitor->Read(buf);
      if (!n)
        return;
      lidos.insert(lidos.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      if (i % 64 == 0)
        std::this_thread::sleep_for(1ms);
    }
  });
  std::size_t k = 0, tam = 1;
  for (int i = 0; k < todos.size(); ++i) {
    tam = tam * 7 % 70001 + 1;
    std::size_t n = std::min(tam, todos.size() - k);
    bool daLeitura = i % 5 == 0;
    para.por(std::span(todos).subspan(k, n), daLeitura);
    if (!daLeitura)
      para.tentar();
    k += n;
  }
  para.terminar();
  escritor.join();
  ferramenta.join();
  EXPECT_TRUE(escreveu);
  EXPECT_TRUE(lidos == todos) << lidos.size() << " de " << todos.size();
}

TEST(ParaFerramenta, FalhaQuandoAFerramentaSome) {
#ifdef _WIN32
  // O Windows devolve WSAECONNRESET; o Wine deixa um send bloqueante maior que o buffer do
  // socket esperando para sempre depois que o par fecha.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "Wine: send bloqueante grande não acorda quando o par fecha";
#endif
  auto [foi, lado] = parTCP();
  foi.reset();
  ParaFerramenta para(lado);
  para.por(padrao(std::size_t{8} << 20), true);
  para.terminar();
  EXPECT_FALSE(para.escrever());
}

} // namespace
} // namespace tavrel::agente

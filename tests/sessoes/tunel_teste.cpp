#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../agente/discar.hpp"
#include "../agente/roteiro.hpp"
#include "../agente/servicos_falsos.hpp"
#include "../retomavel/entregador.hpp"
#include "agente/tunel.hpp"
#include "agente/uso.hpp"
#include "comum/linha.hpp"
#include "comum/sincronia.hpp"
#include "retomavel/memoria.hpp"
#include "usbip/conexao_tcp.hpp"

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
        std::make_shared<retomavel::teste::Entregador>(par.a, &linha)));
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

// ---- A conexão da ferramenta local do técnico (Uso, na linha de E/S) ----

template <class F> bool ate(F condicao, Duracao limite = 10s) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!condicao()) {
    if (std::chrono::steady_clock::now() > fim)
      return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::uint8_t> padrao(std::size_t n, unsigned semente) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 13) + semente);
  return v;
}

std::uint32_t esteProcesso() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<std::uint32_t>(::getpid());
#endif
}

// Lê n bytes (menos no fim); com pausa, dorme 1 ms a cada 16 leituras.
std::vector<std::uint8_t> lerTudo(Conexao &c, std::size_t n, bool pausa = false) {
  std::vector<std::uint8_t> lidos, buf(std::size_t{64} << 10);
  for (int i = 0; lidos.size() < n; ++i) {
    auto k = c.Read(std::span(buf).first(std::min(buf.size(), n - lidos.size())));
    if (!k)
      break;
    lidos.insert(lidos.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*k));
    if (pausa && i % 16 == 0)
      std::this_thread::sleep_for(1ms);
  }
  return lidos;
}

// Um Uso cuja discagem liga em memória a um fluxo do teste (o outro lado do túnel) e a
// ferramenta, que é este processo, conectada na escuta local. O dono da conexão é conferido
// pela tabela TCP do sistema.
class UsoLocal : public ::testing::Test {
protected:
  teste::ServicosFalsos servicos;
  std::shared_ptr<retomavel::Fluxo> outro = retomavel::Fluxo::Novo(60s);
  std::mutex mu;
  std::shared_ptr<retomavel::TransporteMemoria> doUso, doOutro; // o par discado; guardados por mu
  std::shared_ptr<Uso> uso;
  std::uint16_t porta = 0;
  std::unique_ptr<usbip::ConexaoTCP> ferramenta;

  void SetUp() override {
    {
      std::lock_guard t(servicos.mu);
      servicos.discar =
          [this](const std::string &, std::int64_t,
                 const std::string &) -> Resultado<std::shared_ptr<retomavel::Transporte>> {
        // Folgado como o WebSocket na linha, cuja escrita nunca espera: quem segura o que a
        // ferramenta manda é o limite de pendentes do fluxo, não o transporte.
        auto par = retomavel::criarParMemoria(std::size_t{256} << 20);
        servicos.tarefas.rodar([o = outro, b = par.b](std::stop_token) { (void)o->Conectar(b); });
        std::lock_guard t(mu);
        doUso = par.a;
        doOutro = par.b;
        return std::shared_ptr<retomavel::Transporte>(par.a);
      };
    }
    uso = Uso::Novo(servicos, "s", "no", "USB\\VID_1209&PID_7A01\\X",
                    {.aceitar = [](std::uint32_t pid, int) { return pid == esteProcesso(); }});
    uso->clienteIniciado(int(esteProcesso())); // senão a conexão espera 2 s por ele
    auto p = uso->escutar();
    ASSERT_TRUE(p) << p.erro().texto();
    porta = *p;
    auto c = usbip::ConectarTCP("127.0.0.1", porta);
    ASSERT_TRUE(c) << c.erro().texto();
    ferramenta = std::move(*c);
    ASSERT_TRUE(ate([&] {
      std::lock_guard t(mu);
      return doUso != nullptr;
    }));
    EXPECT_EQ(uso->canais(), 1);
  }
  void TearDown() override {
    if (ferramenta)
      ferramenta->Close();
    uso->parar();
    outro->Close();
  }
  std::shared_ptr<retomavel::TransporteMemoria> transporteDoUso() {
    std::lock_guard t(mu);
    return doUso;
  }
};

// A ferramenta para de ler por um tempo com vários MiB a caminho: o que não cabe no socket
// espera na linha e chega em ordem, enquanto o outro sentido segue. O fim do fluxo fecha a
// conexão da ferramenta e tira o túnel do uso.
TEST_F(UsoLocal, EmOrdemNosDoisSentidosComAFerramentaParada) {
  const auto ida = padrao(std::size_t{32} << 20, 1), volta = padrao(std::size_t{8} << 20, 2);
  std::thread outroEscreve([&] {
    std::size_t k = 0, tam = 1;
    while (k < ida.size()) {
      tam = tam * 7 % 70001 + 1;
      std::size_t n = std::min(tam, ida.size() - k);
      if (!outro->Write(std::span(ida).subspan(k, n)))
        return;
      k += n;
    }
  });
  std::thread ferramentaEscreve([&] { (void)ferramenta->Write(volta); });
  std::vector<std::uint8_t> noOutro;
  std::thread outroLe([&] { noOutro = lerTudo(*outro, volta.size()); });
  std::this_thread::sleep_for(500ms); // a ferramenta parada
  auto naFerramenta = lerTudo(*ferramenta, ida.size(), true);
  outroEscreve.join();
  ferramentaEscreve.join();
  outroLe.join();
  EXPECT_TRUE(naFerramenta == ida) << naFerramenta.size() << " de " << ida.size();
  EXPECT_TRUE(noOutro == volta) << noOutro.size() << " de " << volta.size();

  outro->Close();
  std::uint8_t um[1];
  auto fim = ferramenta->Read(um);
  EXPECT_FALSE(fim);
  EXPECT_TRUE(ate([&] { return uso->tuneis() == 0; }));
}

// O que o fluxo entregou antes de acabar ainda chega à ferramenta, que estava parada, e só
// depois a conexão fecha.
TEST_F(UsoLocal, OFimDoFluxoChegaDepoisDoQueEleEntregou) {
  const auto dados = padrao(std::size_t{16} << 20, 3);
  ASSERT_TRUE(outro->Write(dados));
  // Tudo o que o outro lado mandou já foi lido pelo fluxo do uso: nada muda por 100 ms.
  std::uint64_t antes = 0;
  ASSERT_TRUE(ate([&] {
    std::lock_guard t(mu);
    const auto lidos = doUso->Lidos();
    const bool parado = lidos == antes && lidos == doOutro->Enviados() && lidos >= dados.size();
    antes = lidos;
    if (!parado)
      std::this_thread::sleep_for(100ms);
    return parado;
  }));
  outro->Close();
  std::this_thread::sleep_for(300ms);
  auto lidos = lerTudo(*ferramenta, dados.size() + 1);
  EXPECT_TRUE(lidos == dados) << lidos.size() << " de " << dados.size();
  EXPECT_TRUE(ate([&] { return uso->tuneis() == 0; }));
}

// Com o fluxo acima do limite de pendentes (nada chega ao outro lado, nem volta confirmação),
// a linha para de ler a ferramenta, e a escrita dela espera; liberado, tudo passa em ordem.
TEST_F(UsoLocal, AFerramentaEsperaQuandoOFluxoPassaDoLimite) {
  auto t = transporteDoUso();
  t->Travar(true);
  // Mais que o limite de pendentes e o que os sockets de loopback guardam.
  const auto dados = padrao(std::size_t{64} << 20, 4);
  auto escrita = std::async(std::launch::async, [&] { return ferramenta->Write(dados).ok(); });
  EXPECT_EQ(escrita.wait_for(700ms), std::future_status::timeout);
  t->Travar(false);
  auto noOutro = lerTudo(*outro, dados.size());
  ASSERT_EQ(escrita.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(escrita.get());
  EXPECT_TRUE(noOutro == dados) << noOutro.size() << " de " << dados.size();
}

// A ferramenta que some (com vários MiB a caminho dela) encerra o fluxo; o parar fecha a
// escuta antes de voltar.
TEST_F(UsoLocal, AFerramentaQueSomeEncerraOFluxo) {
  ASSERT_TRUE(outro->Write(padrao(std::size_t{8} << 20, 5)));
  std::this_thread::sleep_for(100ms);
  ferramenta.reset();
  auto lido = std::async(std::launch::async, [&] {
    std::uint8_t buf[1024];
    return outro->Read(buf).ok();
  });
  ASSERT_EQ(lido.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(lido.get());
  EXPECT_TRUE(outro->Encerrado());
  EXPECT_TRUE(ate([&] { return uso->tuneis() == 0; }));
  uso->parar();
  EXPECT_FALSE(usbip::ConectarTCP("127.0.0.1", porta));
}

// A conexão que chega antes do pid da ferramenta espera por ele sem parar a linha: com o pid, o
// túnel abre na hora; sem ele, a conferência roda depois de 2 s sem ferramenta conhecida. O dono
// da conexão vem na hora: a consulta à tabela do sistema tem o seu teste, e no Wine, com muitas
// conexões em TIME_WAIT, leva segundos, que aqui se confundiriam com a espera.
TEST(UsoLocalSemPid, AConexaoAntesDoPidEsperaSemPararALinha) {
  struct Caso {
    const char *nome;
    bool pidChega;
    std::size_t tuneis;
  } casos[] = {{"o pid chega", true, 1}, {"o pid não chega", false, 0}};
  for (const auto &k : casos) {
    SCOPED_TRACE(k.nome);
    teste::ServicosFalsos servicos;
    auto uso = Uso::Novo(
        servicos, "s", "no", "USB\\VID_1209&PID_7A01\\X",
        {.aceitar = [](std::uint32_t pid,
                       int iniciado) { return pid == esteProcesso() && iniciado == int(pid); },
         .dono = [](std::uint16_t, std::uint16_t) -> Resultado<std::uint32_t> {
           return esteProcesso();
         }});
    auto p = uso->escutar();
    ASSERT_TRUE(p) << p.erro().texto();
    const auto t0 = std::chrono::steady_clock::now();
    auto ferramenta = usbip::ConectarTCP("127.0.0.1", *p);
    ASSERT_TRUE(ferramenta);
    std::this_thread::sleep_for(300ms);
    // A linha segue atendendo enquanto a conexão espera.
    std::promise<void> rodou;
    boost::asio::post(servicos.linha().contexto(), [&] { rodou.set_value(); });
    EXPECT_EQ(rodou.get_future().wait_for(1s), std::future_status::ready);
    EXPECT_EQ(uso->tuneis(), 0u);
    if (k.pidChega) {
      uso->clienteIniciado(int(esteProcesso()));
      EXPECT_TRUE(ate([&] { return uso->tuneis() == 1; }, 1s));
    } else {
      std::this_thread::sleep_for(2s);
    }
    EXPECT_EQ(uso->tuneis(), k.tuneis);
    EXPECT_EQ(uso->canais(), std::int32_t(k.tuneis));
    if (k.pidChega) {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    }
    (*ferramenta)->Close();
    EXPECT_TRUE(ate([&] { return uso->tuneis() == 0; }));
    uso->parar();
  }
}

} // namespace
} // namespace tavrel::agente

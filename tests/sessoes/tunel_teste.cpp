#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../agente/roteiro.hpp"
#include "agente/quadro_ws.hpp"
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

// ---- Quadros WebSocket do túnel ----

using Bytes = std::vector<std::uint8_t>;

// Quadro como o servidor manda (sem máscara); len7 força a forma do tamanho.
Bytes doServidor(std::uint8_t b0, const std::string& carga, int len7 = -1) {
  Bytes q{b0};
  auto n = carga.size();
  if (len7 == 127 || (len7 < 0 && n > 0xFFFF)) {
    q.push_back(127);
    for (int s = 56; s >= 0; s -= 8) q.push_back(std::uint8_t(std::uint64_t(n) >> s));
  } else if (len7 == 126 || (len7 < 0 && n >= 126)) {
    q.insert(q.end(), {126, std::uint8_t(n >> 8), std::uint8_t(n)});
  } else {
    q.push_back(std::uint8_t(n));
  }
  q.insert(q.end(), carga.begin(), carga.end());
  return q;
}

struct Lido {
  std::string dados;
  std::vector<quadrows::Leitor::Controle> controles;
  Erro erro;
};

// Consome em pedaços de `pedaco` bytes.
Lido consumir(const Bytes& b, std::size_t pedaco, std::uint64_t limite = 1 << 20) {
  quadrows::Leitor l(limite);
  Lido r;
  for (std::size_t i = 0; i < b.size() && !r.erro; i += pedaco) {
    auto n = std::min(pedaco, b.size() - i);
    r.erro = l.Consumir(
        std::span(b.data() + i, n),
        [&](std::span<const std::uint8_t> d) { r.dados.append(d.begin(), d.end()); },
        r.controles);
  }
  return r;
}

TEST(QuadroWS, MontarMascaraECodificaOTamanhoNasTresFormas) {
  const std::array<std::uint8_t, 4> m{0x11, 0x22, 0x33, 0x44};
  for (std::size_t n : {0, 1, 125, 126, 65535, 65536, 70001}) {
    Bytes a(n / 2), b(n - n / 2);
    for (std::size_t i = 0; i < n; ++i) (i < a.size() ? a[i] : b[i - a.size()]) = std::uint8_t(i * 13);
    const std::span<const std::uint8_t> partes[] = {a, b};
    std::string q = "x"; // acrescenta, não sobrescreve
    quadrows::Montar(q, quadrows::Binario, partes, m);
    ASSERT_EQ(q[0], 'x');
    auto* p = reinterpret_cast<const std::uint8_t*>(q.data()) + 1;
    EXPECT_EQ(p[0], 0x82) << n;
    EXPECT_TRUE(p[1] & 0x80) << n;
    std::size_t cab = n < 126 ? 2 : n <= 0xFFFF ? 4 : 10;
    std::uint64_t lido = p[1] & 0x7F;
    if (lido == 126) lido = (p[2] << 8) | p[3];
    if (lido == 127) {
      lido = 0;
      for (int i = 2; i < 10; ++i) lido = (lido << 8) | p[i];
    }
    EXPECT_EQ(lido, n);
    ASSERT_EQ(q.size(), 1 + cab + 4 + n);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), p + cab));
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(std::uint8_t(p[cab + 4 + i] ^ m[i % 4]), std::uint8_t(i * 13)) << n << " " << i;
  }
}

TEST(QuadroWS, LeitorJuntaFragmentosDescartaTextoEJuntaControles) {
  Bytes b;
  auto mais = [&](Bytes q) { b.insert(b.end(), q.begin(), q.end()); };
  mais(doServidor(0x82, "abc"));               // binária inteira
  mais(doServidor(0x81, "texto ignorado"));    // texto: descartado
  mais(doServidor(0x02, std::string(300, 'd'))); // sem FIN, tamanho de 16 bits
  mais(doServidor(0x89, "oi"));                // ping no meio da mensagem fragmentada
  mais(doServidor(0x80, "fim", 127));          // continuação final, tamanho de 64 bits
  mais(doServidor(0x8A, ""));                  // pong vazio
  mais(doServidor(0x88, "\x03\xe8"));          // fechamento
  const std::string esperado = "abc" + std::string(300, 'd') + "fim";
  for (std::size_t pedaco : {std::size_t{1}, std::size_t{3}, std::size_t{7}, b.size()}) {
    auto r = consumir(b, pedaco);
    EXPECT_FALSE(r.erro) << r.erro.texto();
    EXPECT_EQ(r.dados, esperado) << pedaco;
    ASSERT_EQ(r.controles.size(), 3u) << pedaco;
    EXPECT_EQ(r.controles[0].op, quadrows::Ping);
    EXPECT_EQ(r.controles[0].carga, "oi");
    EXPECT_EQ(r.controles[1].op, quadrows::Pong);
    EXPECT_EQ(r.controles[2].op, quadrows::Fechamento);
    EXPECT_EQ(r.controles[2].carga, "\x03\xe8");
  }
}

TEST(QuadroWS, LeitorRecusaOQueOProtocoloNaoPermite) {
  struct Caso {
    const char* nome;
    Bytes quadros;
    std::uint64_t limite;
  };
  auto junta = [](std::initializer_list<Bytes> qs) {
    Bytes b;
    for (auto& q : qs) b.insert(b.end(), q.begin(), q.end());
    return b;
  };
  Bytes mascarado = doServidor(0x82, "ab");
  mascarado[1] |= 0x80;
  Bytes enorme{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0};
  const Caso casos[] = {
      {"mascarado", mascarado, 1 << 20},
      {"bits reservados", doServidor(0xC2, "a"), 1 << 20},
      {"opcode desconhecido", doServidor(0x83, "a"), 1 << 20},
      {"controle fragmentado", doServidor(0x09, "a"), 1 << 20},
      {"controle grande", doServidor(0x89, std::string(126, 'p')), 1 << 20},
      {"continuacao solta", doServidor(0x80, "a"), 1 << 20},
      {"mensagem no meio de outra", junta({doServidor(0x02, "a"), doServidor(0x82, "b")}), 1 << 20},
      {"tamanho de 64 bits negativo", enorme, 1 << 20},
      {"acima do limite", doServidor(0x82, std::string(101, 'x')), 100},
      {"limite somado nos fragmentos",
       junta({doServidor(0x02, std::string(60, 'x')), doServidor(0x80, std::string(41, 'x'))}), 100},
  };
  for (const auto& c : casos) {
    auto r = consumir(c.quadros, 1, c.limite);
    EXPECT_TRUE(r.erro) << c.nome;
    auto inteiro = consumir(c.quadros, c.quadros.size(), c.limite);
    EXPECT_TRUE(inteiro.erro) << c.nome;
  }
  // No limite exato, passa.
  EXPECT_FALSE(consumir(doServidor(0x82, std::string(100, 'x')), 1, 100).erro);
}

// ---- A conexão do túnel contra um servidor WebSocket de verdade (TLS fixado) ----

std::string lerAte(retomavel::Transporte& t, std::size_t n) {
  std::string r;
  std::uint8_t buf[64];
  t.PrazoLeitura(retomavel::Relogio::now() + 5s);
  while (r.size() < n) {
    auto k = t.Ler(std::span(buf, std::min(sizeof buf, n - r.size())));
    if (!k) return r + "<" + k.erro().texto() + ">";
    r.append(buf, buf + *k);
  }
  return r;
}

TEST(ConexaoTunel, MensagensBinariasNosDoisSentidosTextoIgnoradoEFechamento) {
  teste::ServidorRoteiro srv;
  auto t = discarTunelWS(ClienteHTTP(Duracao::zero(), srv.certificado().digest), srv.urlWS(), 5s,
                         LimiteMensagemTunel);
  ASSERT_TRUE(t) << t.erro().texto();
  auto c = srv.aceitar();
  ASSERT_TRUE(c);
  // Cada escrita chega como uma mensagem (o servidor confere a máscara).
  const std::string a = "abc", b(70000, 'z');
  const std::span<const std::uint8_t> partes[] = {
      std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
      std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())};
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
  auto recusado = discarTunelWS(ClienteHTTP(Duracao::zero(), srv.certificado().digest),
                                srv.urlWS(), 5s, LimiteMensagemTunel);
  ASSERT_FALSE(recusado);
  EXPECT_EQ(recusado.erro().texto(), "o servidor recusou o tunel (HTTP 404)");
  srv.recusarWS(0);
  auto outro = discarTunelWS(ClienteHTTP(Duracao::zero(), std::string(64, 'a')), srv.urlWS(), 5s,
                             LimiteMensagemTunel);
  ASSERT_FALSE(outro);
  EXPECT_EQ(outro.erro().texto(), errCertificado().texto());
  // Com certificado fixado, sem TLS não se disca.
  auto semTls = discarTunelWS(ClienteHTTP(Duracao::zero(), srv.certificado().digest),
                              "ws://127.0.0.1:1/tunel", 5s, LimiteMensagemTunel);
  EXPECT_FALSE(semTls);
}

} // namespace
} // namespace tavrel::agente

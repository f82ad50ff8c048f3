#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "auxiliares.hpp"
#include "entregador.hpp"

namespace tavrel::retomavel::teste {

std::uint64_t agoraNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Fluxo, LeitoraDescartaRepetidosForaDeOrdemEQuadrosEstranhos) {
  auto f = Fluxo::Novo(10s, temposRapidos());
  Cru cru;
  ASSERT_FALSE(cru.conectar(*f, 0));
  const std::vector<std::pair<std::uint8_t, Bytes>> quadros = {
      {quadroDados, cargaDados(0, "abc")},
      {quadroDados, cargaDados(1, "bcd")},  // sobreposto: só o "d" é novo
      {quadroDados, cargaDados(10, "zzz")}, // além do recebido: descartado
      {quadroDados, cargaDados(0, "ab")},   // todo repetido
      {0, bytesDe("x")},
      {4, carga8(1)},
      {9, {}},
      {255, carga8(2)},
      {quadroAperto, carga8(0)}, // aperto depois do aperto
      {quadroDados, Bytes(7)},
      {quadroConfirma, Bytes(7)},
      {quadroConfirma, Bytes(9)},
      {quadroPing, Bytes(9)},
      {quadroPong, Bytes(7)},
      {quadroDados, cargaDados(4, "ef")},
  };
  for (const auto &[tipo, carga] : quadros)
    ASSERT_FALSE(cru.escrever(tipo, carga));
  EXPECT_EQ(lerFluxo(*f, 6), "abcdef");
  EXPECT_EQ(f->Recebidos(), 6u);
  // Nada disso derruba o transporte nem gera pong.
  for (const auto &q : cru.lerDurante(150ms))
    EXPECT_NE(q.tipo, quadroPong);
  EXPECT_FALSE(f->Caiu().esperar(0ms));
}

// A entrega direta leva o que couber quando ninguém tem bytes de um Read na mão; o resto
// fica para Read, e a ordem dos bytes não muda.
TEST(Fluxo, EntregaDiretaSoComAEntradaVaziaESemBytesNaMao) {
  auto f = Fluxo::Novo(10s, temposRapidos());
  Cru cru;
  ASSERT_FALSE(cru.conectar(*f, 0));
  std::mutex mu;
  std::string direto;
  std::size_t aceita = 2;
  f->EntregarDireto(
      [&](std::span<const std::uint8_t> b) {
        std::lock_guard t(mu);
        std::size_t n = std::min(aceita, b.size());
        direto.append(reinterpret_cast<const char *>(b.data()), n);
        return n;
      },
      nullptr);
  auto diretoAgora = [&] {
    std::lock_guard t(mu);
    return direto;
  };
  // Aceita 2 de 4: "cd" espera na entrada, e o que vier depois também (a entrada não está
  // vazia), mesmo que a entrega aceitasse tudo.
  ASSERT_FALSE(cru.escrever(quadroDados, cargaDados(0, "abcd")));
  ASSERT_TRUE(ate([&] { return f->Recebidos() == 4; }));
  {
    std::lock_guard t(mu);
    aceita = 100;
  }
  ASSERT_FALSE(cru.escrever(quadroDados, cargaDados(4, "ef")));
  ASSERT_TRUE(ate([&] { return f->Recebidos() == 6; }));
  EXPECT_EQ(diretoAgora(), "ab");
  // Read devolve "cdef": até o próximo Read, nada vai direto.
  EXPECT_EQ(lerFluxo(*f, 4), "cdef");
  ASSERT_FALSE(cru.escrever(quadroDados, cargaDados(6, "gh")));
  ASSERT_TRUE(ate([&] { return f->Recebidos() == 8; }));
  EXPECT_EQ(diretoAgora(), "ab");
  EXPECT_EQ(lerFluxo(*f, 2), "gh");
  // Com um Read esperando, tudo vai direto e o Read continua esperando.
  auto r = std::async(std::launch::async, [&] { return lerFluxo(*f, 2); });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(cru.escrever(quadroDados, cargaDados(8, "ij")));
  ASSERT_TRUE(ate([&] { return diretoAgora() == "abij"; }));
  EXPECT_EQ(r.wait_for(50ms), std::future_status::timeout);
  f->EntregarDireto(nullptr, nullptr);
  ASSERT_FALSE(cru.escrever(quadroDados, cargaDados(10, "kl")));
  EXPECT_EQ(r.get(), "kl");
}

// Depois de cada remessa entregue direto vem depois, fora da trava (escreve no próprio
// fluxo); desligar a entrega espera o depois que ainda roda.
TEST(Fluxo, DepoisDaEntregaDiretaEscreveEDesligarEsperaPorEle) {
  for (bool entrega : {false, true}) {
    SCOPED_TRACE(entrega ? "com entrega" : "com tarefa leitora");
    auto f = Fluxo::Novo(10s, temposRapidos());
    auto par = criarParMemoria();
    std::shared_ptr<Transporte> t = par.a;
    if (entrega)
      t = std::make_shared<Entregador>(par.a);
    auto r = std::async(std::launch::async, [&] { return f->Conectar(t); });
    ASSERT_FALSE(escreverQuadro(*par.b, quadroAperto, u64(0)));
    par.b->PrazoLeitura(Relogio::now() + 2s);
    ASSERT_TRUE(lerQuadro(*par.b).ok());
    ASSERT_FALSE(r.get());
    std::string chegou;
    std::atomic<bool> lento = false, comecou = false, acabou = false;
    f->EntregarDireto(
        [&](std::span<const std::uint8_t> b) {
          chegou.append(reinterpret_cast<const char *>(b.data()), b.size());
          return b.size();
        },
        [&](const Conexao::Escrita &semEspera) {
          if (lento) {
            comecou = true;
            std::this_thread::sleep_for(200ms);
            acabou = true;
            return;
          }
          auto eco = chegou; // a entrega não corre junto com depois
          chegou.clear();
          ASSERT_TRUE(
              semEspera(std::span(reinterpret_cast<const std::uint8_t *>(eco.data()), eco.size()))
                  .ok());
        });
    std::string eco;
    for (const char *d : {"abc", "de"}) {
      ASSERT_FALSE(escreverQuadro(*par.b, quadroDados, cargaDados(eco.size(), d)));
      par.b->PrazoLeitura(Relogio::now() + 2s);
      for (;;) {
        auto q = lerQuadro(*par.b);
        ASSERT_TRUE(q.ok());
        if (q->tipo == quadroDados) {
          eco.append(q->carga.begin() + 8, q->carga.end());
          break;
        }
      }
    }
    EXPECT_EQ(eco, "abcde");
    lento = true;
    ASSERT_FALSE(escreverQuadro(*par.b, quadroDados, cargaDados(5, "f")));
    ASSERT_TRUE(ate([&] { return comecou.load(); }));
    f->EntregarDireto(nullptr, nullptr);
    EXPECT_TRUE(acabou);
  }
}

TEST(Fluxo, EscritorFatiaEmQuadrosDe32768) {
  auto f = Fluxo::Novo(10s, temposRapidos());
  Cru cru;
  ASSERT_FALSE(cru.conectar(*f, 0));
  ASSERT_FALSE(escreverFluxo(*f, std::string(100000, 'q')));
  std::vector<std::pair<std::uint64_t, std::size_t>> vistos;
  while (vistos.size() < 4) {
    auto q = cru.lerTipo(quadroDados);
    ASSERT_TRUE(q.ok());
    vistos.emplace_back(lerU64(q->carga), q->carga.size() - 8);
  }
  EXPECT_EQ(vistos, (std::vector<std::pair<std::uint64_t, std::size_t>>{
                        {0, 32768}, {32768, 32768}, {65536, 32768}, {98304, 1696}}));
}

// Write espera com mais de 16 MiB sem confirmação e volta quando uma confirmação traz a fila ao
// limite; uma confirmação que a deixa acima não o solta.
TEST(Fluxo, WriteEsperaAcimaDoLimiteEVoltaComAConfirmacao) {
  auto f = Fluxo::Novo(10s, temposRapidos());
  Cru cru(std::size_t{64} << 20); // cabe tudo: o transporte nunca segura o escritor
  ASSERT_FALSE(cru.conectar(*f, 0));
  const std::vector<std::uint8_t> mib(1 << 20, 'w');
  for (int i = 0; i < 17; ++i) // 16 MiB ainda passam; o 17º deixa a fila acima do limite
    ASSERT_TRUE(f->Write(mib));
  auto escrita = std::async(std::launch::async, [&] { return f->Write(std::span(mib).first(1)); });
  EXPECT_EQ(escrita.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(cru.receberAte(2 << 20)); // só o que chegou pode ser confirmado
  ASSERT_FALSE(cru.escrever(quadroConfirma, carga8(512 << 10))); // 16,5 MiB: continua acima
  EXPECT_EQ(escrita.wait_for(200ms), std::future_status::timeout);
  ASSERT_FALSE(cru.escrever(quadroConfirma, carga8(2 << 20))); // 15 MiB
  ASSERT_EQ(escrita.wait_for(3s), std::future_status::ready);
  auto r = escrita.get();
  ASSERT_TRUE(r) << r.erro().texto();
  EXPECT_EQ(*r, 1u);
  f->Close();
}

// Agenda que só roda quando o teste manda: o que o fluxo faz sozinho não passa por ela.
struct AgendaManual final : Agenda {
  void aCada(Duracao, std::function<bool()> f) override {
    std::lock_guard t(mu);
    vezes.push_back(std::move(f));
  }
  void postar(std::function<void()>) override { ADD_FAILURE() << "o fluxo nao posta"; }
  bool nela() const override { return false; } // roda no fio do teste, quando ele manda
  bool rodar() {
    std::function<bool()> f;
    {
      std::lock_guard t(mu);
      f = vezes.at(0);
    }
    return f();
  }
  std::mutex mu;
  std::vector<std::function<bool()>> vezes;
};

// Com agenda e um transporte que entrega, o fluxo não tem trabalho periódico próprio: o tique
// (confirmação e ping) e a tolerância só andam nas voltas da agenda.
TEST(Fluxo, ComAgendaOTrabalhoPeriodicoSoRodaNela) {
  const Tempos tempos = temposRapidos();
  {
    AgendaManual agenda;
    auto f = Fluxo::Novo(10s, tempos, &agenda);
    Cru cru;
    ASSERT_FALSE(cru.conectar(*f, 0, std::make_shared<Entregador>(cru.par.a)));
    ASSERT_FALSE(cru.escrever(quadroDados, cargaDados(0, "abc")));
    EXPECT_TRUE(cru.lerDurante(4 * tempos.tique).empty());
    EXPECT_TRUE(agenda.rodar());
    auto q = cru.lerTipo(quadroConfirma);
    ASSERT_TRUE(q.ok()) << q.erro().texto();
    EXPECT_EQ(lerU64(q->carga), 3u);
    EXPECT_TRUE(cru.lerTipo(quadroPing).ok());
    f->Close();
    EXPECT_FALSE(agenda.rodar()); // acabou: a agenda larga o fluxo
  }
  AgendaManual agenda;
  auto f = Fluxo::Novo(50ms, tempos, &agenda);
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(f->Encerrado());
  EXPECT_FALSE(agenda.rodar());
  EXPECT_EQ(f->Encerrado().texto(), textoTempoDemais);
}

// Quem escreve de uma linha que não pode esperar: a escrita passa do limite e AoLiberar diz
// quando seguir; AoEncerrar avisa o fim uma vez, e depois dele os dois rodam na hora.
TEST(Fluxo, EscreverSemEsperarComAoLiberarEAoEncerrar) {
  auto f = Fluxo::Novo(10s, temposRapidos());
  Cru cru(std::size_t{64} << 20);
  ASSERT_FALSE(cru.conectar(*f, 0));
  const std::vector<std::uint8_t> mib(1 << 20, 'w');
  for (int i = 0; i < 17; ++i)
    ASSERT_TRUE(f->EscreverSemEsperar(mib));
  ASSERT_TRUE(f->EscreverSemEsperar(mib)); // acima do limite, mas não espera
  std::atomic<int> liberou = 0, encerrou = 0;
  f->AoLiberar([&] { ++liberou; });
  f->AoEncerrar([&](const Erro &e) {
    EXPECT_TRUE(e.e(TipoErro::Fim));
    ++encerrou;
  });
  ASSERT_TRUE(cru.receberAte(2 << 20));
  ASSERT_FALSE(cru.escrever(quadroConfirma, carga8(1 << 20))); // 17 MiB: continua acima
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(liberou, 0);
  ASSERT_FALSE(cru.escrever(quadroConfirma, carga8(2 << 20))); // 16 MiB
  for (int i = 0; i < 300 && liberou == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(liberou, 1);
  // Abaixo do limite, AoLiberar roda na hora; o fim ainda não veio.
  f->AoLiberar([&] { ++liberou; });
  EXPECT_EQ(liberou, 2);
  EXPECT_EQ(encerrou, 0);
  f->Close();
  f->Close();
  EXPECT_EQ(encerrou, 1);
  f->AoEncerrar([&](const Erro &e) {
    EXPECT_TRUE(e.e(TipoErro::Fim));
    ++encerrou;
  });
  EXPECT_EQ(encerrou, 2);
}

// A escrita que depois recebe roda na tarefa que traz as confirmações: acima do limite ela não
// espera (esperar ali pararia o fluxo), enquanto um Write no mesmo momento espera.
TEST(Fluxo, EscritaDeDepoisNaoEsperaAcimaDoLimite) {
  auto f = Fluxo::Novo(10s, temposRapidos());
  Cru cru(std::size_t{64} << 20);
  ASSERT_FALSE(cru.conectar(*f, 0));
  const std::vector<std::uint8_t> mib(1 << 20, 'w');
  for (int i = 0; i < 17; ++i)
    ASSERT_TRUE(f->Write(mib));
  std::promise<bool> respondeu;
  std::atomic<bool> uma = false;
  f->EntregarDireto([](std::span<const std::uint8_t> b) { return b.size(); },
                    [&](const Conexao::Escrita &semEspera) {
                      if (!uma.exchange(true))
                        respondeu.set_value(semEspera(std::span(mib).first(1)).ok());
                    });
  auto escrita = std::async(std::launch::async, [&] { return f->Write(std::span(mib).first(1)); });
  ASSERT_FALSE(cru.escrever(quadroDados, cargaDados(0, "x")));
  auto r = respondeu.get_future();
  ASSERT_EQ(r.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(r.get());
  EXPECT_EQ(escrita.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(cru.receberAte(17 << 20));
  ASSERT_FALSE(cru.escrever(quadroConfirma, carga8(17 << 20)));
  ASSERT_EQ(escrita.wait_for(3s), std::future_status::ready);
  f->EntregarDireto(nullptr, nullptr);
  f->Close();
}

TEST(Fluxo, ConfirmaAos32768SemEsperarOTique) {
  // Com ou sem um consumidor direto que leve tudo: a confirmação adiantada vale nos dois.
  for (bool direto : {false, true}) {
    SCOPED_TRACE(direto ? "consumidor direto" : "Read");
    Tempos tempos = temposRapidos();
    tempos.tique = 10s;
    tempos.prazoLeitura = 10s;
    auto f = Fluxo::Novo(10s, tempos);
    Cru cru;
    ASSERT_FALSE(cru.conectar(*f, 0));
    if (direto)
      f->EntregarDireto([](std::span<const std::uint8_t> b) { return b.size(); }, nullptr);
    // Poucos bytes só são confirmados se o escritor rodar por outro motivo.
    ASSERT_FALSE(cru.escrever(quadroDados, cargaDados(0, std::string(100, 'a'))));
    for (const auto &q : cru.lerDurante(150ms)) {
      if (q.tipo == quadroConfirma) {
        EXPECT_LE(lerU64(q.carga), 100u);
      }
    }
    // Mais 32768 sem confirmação: a leitora acorda o escritor, bem antes do tique de 10 s.
    ASSERT_FALSE(cru.escrever(quadroDados, cargaDados(100, std::string(32768, 'b'))));
    auto q = cru.lerTipo(quadroConfirma, 3s);
    ASSERT_TRUE(q.ok()) << q.erro().texto();
    EXPECT_EQ(lerU64(q->carga), 32868u);
  }
}

TEST(Fluxo, NovePingsAntesDoEscritorRendemOitoPongs) {
  Tempos tempos = temposRapidos();
  tempos.tique = 10s;
  tempos.prazoEscrita = 10s;
  auto f = Fluxo::Novo(10s, tempos);
  Cru cru(1024);
  ASSERT_FALSE(cru.conectar(*f, 0));
  // O escritor fica preso num lote grande que o par não lê.
  ASSERT_FALSE(escreverFluxo(*f, std::string(200000, 'p')));
  // Preso de fato: o transporte (1 KiB) já está cheio com o lote.
  ASSERT_TRUE(ate([&] { return cru.par.a->Enviados() >= 1024; }));
  Bytes pings;
  for (std::uint64_t i = 1; i <= 9; ++i) {
    Bytes q = montarQuadro(quadroPing, carga8(i));
    pings.insert(pings.end(), q.begin(), q.end());
  }
  // Um byte de dados depois dos pings diz quando a leitora já passou por todos.
  Bytes marca = montarQuadro(quadroDados, cargaDados(0, "m"));
  pings.insert(pings.end(), marca.begin(), marca.end());
  ASSERT_FALSE(cru.par.b->Escrever(pings));
  ASSERT_TRUE(ate([&] { return f->Recebidos() == 1; }));
  // Lê o lote até os oito pongs (sem prazo curto: com a máquina carregada o lote demora), e
  // um pouco mais para ver que não vem um nono.
  std::vector<std::uint64_t> pongs;
  auto limite = Relogio::now() + 10s;
  while (pongs.size() < 8 && Relogio::now() < limite) {
    auto q = cru.ler(limite - Relogio::now());
    if (!q)
      break;
    if (q->tipo == quadroPong)
      pongs.push_back(lerU64(q->carga));
  }
  for (const auto &q : cru.lerDurante(200ms))
    if (q.tipo == quadroPong)
      pongs.push_back(lerU64(q.carga));
  EXPECT_EQ(pongs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Fluxo, LatenciaDosPongs) {
  Tempos tempos = temposRapidos();
  tempos.tique = 10s;
  tempos.prazoLeitura = 10s;
  auto f = Fluxo::Novo(10s, tempos);
  EXPECT_EQ(f->Latencia(), Duracao{});
  Cru cru;
  ASSERT_FALSE(cru.conectar(*f, 0));
  const std::uint64_t segundo = 1'000'000'000;
  // Do futuro, de 60 s atrás ou mais antigo: nenhuma medida. O pong válido que vem depois
  // só é lido quando os inválidos já passaram.
  for (std::uint64_t t : {agoraNs() + segundo, agoraNs() - 60 * segundo, agoraNs() - 61 * segundo})
    ASSERT_FALSE(cru.escrever(quadroPong, carga8(t)));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f->Latencia(), Duracao{});

  ASSERT_FALSE(cru.escrever(quadroPong, carga8(agoraNs() - 5'000'000)));
  ASSERT_TRUE(ate([&] { return f->Latencia() > Duracao{}; }));
  EXPECT_GE(f->Latencia(), 5ms);
  EXPECT_LT(f->Latencia(), 1s);
  // Medida velha demais volta a zero; sem transporte, também.
  std::this_thread::sleep_for(tempos.validadeLatencia + 50ms);
  EXPECT_EQ(f->Latencia(), Duracao{});
  ASSERT_FALSE(cru.escrever(quadroPong, carga8(agoraNs() - 5'000'000)));
  ASSERT_TRUE(ate([&] { return f->Latencia() > Duracao{}; }));
  cru.par.b->Derrubar();
  ASSERT_TRUE(f->Caiu().esperar(2s));
  EXPECT_EQ(f->Latencia(), Duracao{});

  // Entre dois fluxos, os pings periódicos medem sozinhos.
  auto a = Fluxo::Novo(10s, temposRapidos());
  auto b = Fluxo::Novo(10s, temposRapidos());
  auto par = ligar(*a, *b);
  EXPECT_TRUE(ate([&] { return a->Latencia() > Duracao{} && b->Latencia() > Duracao{}; }));
}

TEST(Fluxo, CloseDuasVezesMandaUmQuadroDeFim) {
  auto f = Fluxo::Novo(10s, temposRapidos());
  Cru cru;
  ASSERT_FALSE(cru.conectar(*f, 0));
  EXPECT_FALSE(f->Close());
  EXPECT_FALSE(f->Close());
  int fins = 0;
  for (;;) {
    auto q = cru.ler(500ms);
    if (!q)
      break;
    fins += q->tipo == quadroFim;
    if (q->tipo == quadroFim) {
      EXPECT_TRUE(q->carga.empty());
    }
  }
  EXPECT_EQ(fins, 1);
  EXPECT_EQ(f->Encerrado().texto(), "fluxo encerrado");
  EXPECT_TRUE(f->Encerrado().e(TipoErro::Encerrado));
  EXPECT_TRUE(f->Caiu().esperar(0ms));
  Bytes buf(4);
  EXPECT_TRUE(f->Read(buf).erro().e(TipoErro::Fim));
  EXPECT_EQ(escreverFluxo(*f, "x").texto(), "fluxo encerrado");
}

TEST(Fluxo, ParFechaDepoisDeMandarOsUltimosBytes) {
  auto f = Fluxo::Novo(10s, temposRapidos());
  Cru cru;
  ASSERT_FALSE(cru.conectar(*f, 0));
  ASSERT_FALSE(cru.escrever(quadroDados, cargaDados(0, "resto")));
  ASSERT_FALSE(cru.escrever(quadroFim, {}));
  ASSERT_TRUE(f->Caiu().esperar(2s));
  EXPECT_EQ(lerFluxo(*f, 5), "resto");
  Bytes buf(4);
  EXPECT_TRUE(f->Read(buf).erro().e(TipoErro::Fim));
  EXPECT_EQ(escreverFluxo(*f, "x").texto(), "fluxo encerrado");
  // O fim do par não é respondido com outro fim, e o transporte fecha.
  for (;;) {
    auto q = cru.ler();
    if (!q) {
      EXPECT_TRUE(q.erro().e(TipoErro::Fim)) << q.erro().texto();
      break;
    }
    EXPECT_NE(q->tipo, quadroFim);
  }
}

TEST(Fluxo, ReadEntregaTudoQueChegouAntesDoFim) {
  auto a = Fluxo::Novo(10s, temposRapidos());
  auto b = Fluxo::Novo(10s, temposRapidos());
  auto par = ligar(*a, *b);
  std::string dados(100000, '\0');
  Gerador(3).preencher(std::span(reinterpret_cast<std::uint8_t *>(dados.data()), dados.size()));
  ASSERT_FALSE(escreverFluxo(*a, dados));
  while (b->Recebidos() < dados.size())
    std::this_thread::sleep_for(5ms);
  a->Close();
  ASSERT_TRUE(b->Caiu().esperar(2s));
  ASSERT_TRUE(b->Encerrado());
  // Prazos do fluxo não têm efeito: a leitura segue até os dados e o fim.
  EXPECT_FALSE(b->SetReadDeadline(Relogio::now() - 1h));
  EXPECT_TRUE(lerFluxo(*b, dados.size()) == dados);
  Bytes buf(10);
  EXPECT_TRUE(b->Read(buf).erro().e(TipoErro::Fim));
  EXPECT_EQ(b->LocalAddr().rede, "retomavel");
  EXPECT_EQ(b->RemoteAddr().texto, "retomavel");
}

// O aperto sem esperar: o do par chega aos pedaços no que o transporte entrega, e os dados que
// vêm grudados nele são do fluxo; um aperto inválido ou uma queda antes dele vão para pronto
// uma vez; a perda do transporte ligado é avisada por AoPerderTransporte.
TEST(Fluxo, ConectarSemEsperar) {
  struct Caso {
    const char *nome;
    Bytes chega;       // o que o par manda depois de ler o nosso aperto
    bool fecharAntes;  // o par fecha sem mandar o aperto
    std::string erro;  // vazio: liga
    std::string dados; // o que o fluxo lê depois
  };
  Bytes bom = montarQuadro(quadroAperto, carga8(0));
  Bytes comDados = bom;
  auto d = montarQuadro(quadroDados, cargaDados(0, "oi"));
  comDados.insert(comDados.end(), d.begin(), d.end());
  const Caso casos[] = {
      {"aperto e dados aos pedaços", comDados, false, "", "oi"},
      {"aperto de outro tipo", montarQuadro(quadroPing, carga8(0)), false,
       std::string(textoApertoInvalido), ""},
      {"contagem maior que o escrito", montarQuadro(quadroAperto, carga8(5)), false, "?", ""},
      {"queda antes do aperto", {}, true, "?", ""},
  };
  for (const auto &c : casos) {
    SCOPED_TRACE(c.nome);
    auto f = Fluxo::Novo(10s, temposRapidos());
    Cru cru;
    std::promise<Erro> resultado;
    std::atomic<int> vezes = 0;
    f->ConectarSemEsperar(std::make_shared<Entregador>(cru.par.a), [&](Erro e) {
      if (vezes++ == 0)
        resultado.set_value(std::move(e));
    });
    auto nosso = cru.ler();
    ASSERT_TRUE(nosso.ok()) << nosso.erro().texto();
    EXPECT_EQ(nosso->tipo, quadroAperto);
    if (c.fecharAntes)
      cru.par.b->Fechar();
    // Em pedaços de 3 bytes: o aperto nunca chega numa entrega só.
    for (std::size_t i = 0; i < c.chega.size(); i += 3) {
      auto n = std::min<std::size_t>(3, c.chega.size() - i);
      ASSERT_FALSE(cru.par.b->Escrever(std::span(c.chega).subspan(i, n)));
      std::this_thread::sleep_for(2ms);
    }
    auto r = resultado.get_future();
    ASSERT_EQ(r.wait_for(3s), std::future_status::ready);
    Erro e = r.get();
    if (c.erro.empty()) {
      ASSERT_FALSE(e) << e.texto();
      EXPECT_EQ(lerFluxo(*f, c.dados.size()), c.dados);
      // Ligado: a perda do transporte é avisada uma vez, e sem transporte o aviso é na hora.
      std::atomic<int> perdas = 0;
      f->AoPerderTransporte([&] { ++perdas; });
      EXPECT_EQ(perdas, 0);
      cru.par.b->Fechar();
      for (int i = 0; i < 300 && perdas == 0; ++i)
        std::this_thread::sleep_for(10ms);
      EXPECT_EQ(perdas, 1);
      f->AoPerderTransporte([&] { ++perdas; });
      EXPECT_EQ(perdas, 2);
    } else {
      EXPECT_TRUE(e);
      if (c.erro != "?") {
        EXPECT_EQ(e.texto(), c.erro);
      }
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(vezes, 1);
    f->Close();
  }
}

TEST(Fluxo, ToleranciaSemTransporte) {
  // Nunca ligado: acaba entre a tolerância e a tolerância + 1 s (o período do vigia).
  auto inicio = Relogio::now();
  auto f = Fluxo::Novo(300ms);
  ASSERT_TRUE(f->Caiu().esperar(5s));
  auto passou = Relogio::now() - inicio;
  EXPECT_GE(passou, 300ms);
  EXPECT_LE(passou, 1300ms + 500ms); // folga para a máquina carregada
  Bytes buf(4);
  EXPECT_EQ(f->Read(buf).erro().texto(), "conexao perdida por tempo demais");
  EXPECT_EQ(escreverFluxo(*f, "x").texto(), "conexao perdida por tempo demais");
  EXPECT_EQ(f->Conectar(criarParMemoria().a).texto(), "conexao perdida por tempo demais");

  // Ligado, o tempo não corre; depois da queda, conta a partir dela. (A tolerância cobre
  // com folga o aperto inicial numa máquina carregada.)
  auto a = Fluxo::Novo(600ms, temposRapidos());
  auto b = Fluxo::Novo(10s, temposRapidos());
  auto par = ligar(*a, *b);
  std::this_thread::sleep_for(900ms);
  EXPECT_FALSE(a->Encerrado());
  auto queda = Relogio::now();
  par.a->Derrubar();
  ASSERT_TRUE(a->Caiu().esperar(2s));
  ASSERT_FALSE(a->Encerrado());
  ASSERT_TRUE(a->Caiu().esperar(3s));
  EXPECT_EQ(a->Encerrado().texto(), "conexao perdida por tempo demais");
  EXPECT_GE(Relogio::now() - queda, 600ms);
}

TEST(Fluxo, WriteDe20MiBEntraInteiroEOSeguinteEsperaConfirmacoes) {
  auto a = Fluxo::Novo(60s, temposRapidos());
  auto b = Fluxo::Novo(60s, temposRapidos());
  std::string grande(20 << 20, '\0');
  Gerador(9).preencher(std::span(reinterpret_cast<std::uint8_t *>(grande.data()), grande.size()));
  auto r =
      a->Write(std::span(reinterpret_cast<const std::uint8_t *>(grande.data()), grande.size()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, grande.size());
  std::atomic<bool> voltou = false;
  std::thread segundo([&] {
    EXPECT_FALSE(escreverFluxo(*a, "!"));
    voltou = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(voltou);
  auto par = ligar(*a, *b); // as confirmações do par liberam o segundo Write
  EXPECT_TRUE(lerFluxo(*b, grande.size() + 1) == grande + "!"); // sem imprimir 20 MiB
  segundo.join();
  EXPECT_TRUE(voltou);

  // Um Write bloqueado volta com o erro de fim quando o fluxo acaba.
  auto c = Fluxo::Novo(10s, temposRapidos());
  ASSERT_FALSE(escreverFluxo(*c, std::string(17 << 20, 'c')));
  std::thread bloqueado([&] { EXPECT_EQ(escreverFluxo(*c, "x").texto(), "fluxo encerrado"); });
  std::this_thread::sleep_for(50ms);
  c->Close();
  bloqueado.join();
}

// O prazo de leitura vale também com entrega na linha do transporte (quem confere é o vigia).
TEST(Fluxo, TransporteParadoCaiOcioso) {
  for (bool entrega : {false, true}) {
    SCOPED_TRACE(entrega ? "com entrega" : "com tarefa leitora");
    Tempos tempos = temposRapidos();
    tempos.prazoLeitura = 800ms;
    auto a = Fluxo::Novo(10s, tempos);
    auto b = Fluxo::Novo(10s, tempos);
    auto par = criarParMemoria();
    std::shared_ptr<Transporte> ta = par.a, tb = par.b;
    if (entrega) {
      ta = std::make_shared<Entregador>(par.a);
      tb = std::make_shared<Entregador>(par.b);
    }
    auto rb = std::async(std::launch::async, [&] { return b->Conectar(tb); });
    ASSERT_FALSE(a->Conectar(ta));
    ASSERT_FALSE(rb.get());
    // Ocioso mas saudável: confirmações e pings mantêm o prazo de leitura em dia.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(a->Caiu().esperar(0ms));
    EXPECT_FALSE(b->Caiu().esperar(0ms));
    // Nada mais chega em a: o transporte cai pelo prazo de leitura.
    par.b->Travar(true);
    auto inicio = Relogio::now();
    ASSERT_TRUE(a->Caiu().esperar(5s));
    EXPECT_GE(Relogio::now() - inicio, 700ms);
    EXPECT_FALSE(a->Encerrado());
  }
}

// Com entrega, os quadros chegam partidos em pedaços quaisquer; um cabeçalho que anuncia
// mais que o máximo derruba o transporte, e o fluxo continua vivo.
TEST(Fluxo, EntregaJuntaQuadrosPartidosERecusaOGrandeDemais) {
  auto f = Fluxo::Novo(10s, temposRapidos());
  auto par = criarParMemoria();
  auto r = std::async(std::launch::async,
                      [&] { return f->Conectar(std::make_shared<Entregador>(par.a)); });
  ASSERT_FALSE(escreverQuadro(*par.b, quadroAperto, u64(0)));
  par.b->PrazoLeitura(Relogio::now() + 2s);
  ASSERT_TRUE(lerQuadro(*par.b).ok());
  ASSERT_FALSE(r.get());
  par.b->Fatiar(3);
  ASSERT_FALSE(escreverQuadro(*par.b, quadroDados, cargaDados(0, "abcdefg")));
  EXPECT_EQ(lerFluxo(*f, 7), "abcdefg");
  Bytes grande = montarQuadro(quadroDados, Bytes(8));
  grande[1] = grande[2] = grande[3] = grande[4] = 0xFF;
  ASSERT_FALSE(par.b->Escrever(grande));
  EXPECT_TRUE(f->Caiu().esperar(2s));
  EXPECT_FALSE(f->Encerrado());
}

} // namespace tavrel::retomavel::teste

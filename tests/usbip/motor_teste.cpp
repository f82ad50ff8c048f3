#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "aparelho_falso.hpp"
#include "comum/linha.hpp"
#include "par.hpp"
#include "usbip/motor.hpp"

namespace tavrel::usbip {
namespace {

using namespace teste;
using namespace std::chrono_literals;

// Repassa para a conexão de baixo e conta as escritas feitas fora do fio da linha (também as da
// escrita que a entrega direta dá ao depois).
class ConexaoVigiada : public Conexao {
public:
  ConexaoVigiada(std::shared_ptr<Conexao> base, LinhaES &linha) : base_(base), linha_(linha) {}
  Resultado<std::size_t> Read(std::span<std::uint8_t> d) override { return base_->Read(d); }
  Resultado<std::size_t> Write(std::span<const std::uint8_t> d) override {
    vigiar();
    return base_->Write(d);
  }
  Erro Close() override { return base_->Close(); }
  bool EntregarDireto(Direto f, Depois depois) override {
    if (depois)
      depois = [this, depois](const Escrita &semEspera) {
        depois([&](std::span<const std::uint8_t> b) {
          vigiar();
          return semEspera(b);
        });
      };
    return base_->EntregarDireto(std::move(f), std::move(depois));
  }
  bool AoEncerrar(AoFim f) override { return base_->AoEncerrar(std::move(f)); }
  void vigiar() {
    if (!linha_.nela())
      ++foraDaLinha;
  }
  std::atomic<int> foraDaLinha{0};

private:
  std::shared_ptr<Conexao> base_;
  LinhaES &linha_;
};

// Uma sessão do motor rodando sobre um par de conexões, com o aparelho falso: sockets, em que
// uma tarefa lê para o motor e ele escreve com Write; fluxos retomáveis, que lhe entregam os
// comandos na tarefa que os recebeu e recebem as respostas pela escrita que não espera, com uma
// tarefa que lê ou só pela entrega (como no agente, onde nenhuma tarefa espera: a daqui só
// aguarda o fim para o teste). Em todos os casos, nenhuma resposta é escrita fora da linha.
enum class Modo { Socket, Fluxo, Entregue };

struct MotorRodando {
  LinhaES linha;
  Par par;
  ConexaoVigiada vigiada;
  AparelhoFalso ap;
  Registro reg;
  Erro fim;
  std::atomic<bool> acabou{false};
  std::thread t;
  explicit MotorRodando(Modo modo, TabelaEndpoints eps = {{0x81, TipoTransferencia::Bulk},
                                                          {0x02, TipoTransferencia::Bulk},
                                                          {0x83, TipoTransferencia::Isocronico},
                                                          {0x84, TipoTransferencia::Interrupcao}})
      : par(modo != Modo::Socket), vigiada(par.servidor, linha) {
    Conexao::Escrita escrita;
    if (auto f = std::dynamic_pointer_cast<retomavel::Fluxo>(par.servidor))
      escrita = [this, f](std::span<const std::uint8_t> b) {
        vigiada.vigiar();
        return f->EscreverSemEsperar(b);
      };
    Sinal ligado; // a entrega, antes de o primeiro comando chegar
    t = std::thread([this, eps, escrita, modo, &ligado] {
      Sessao s(vigiada, linha, ap, eps, &reg, 0x20A2, escrita);
      if (modo == Modo::Entregue) {
        Sinal pronto;
        Erro e;
        EXPECT_TRUE(servirEntregue(vigiada, linha, s, [&](Erro x) {
          EXPECT_TRUE(linha.nela());
          e = std::move(x);
          pronto.disparar();
        }));
        ligado.disparar();
        ASSERT_TRUE(pronto.esperar(60s));
        fim = e;
      } else {
        ligado.disparar();
        Leitor r(vigiada);
        fim = servirLendo(vigiada, r, s);
      }
      acabou = true;
    });
    ligado.esperar(10s);
  }
  ~MotorRodando() {
    if (t.joinable())
      terminar();
    EXPECT_EQ(vigiada.foraDaLinha, 0);
  }
  void enviar(const Bytes &b) { ASSERT_TRUE(par.cliente->Write(b)); }
  // Fechar um fluxo descarta o que o escritor dele ainda não mandou: antes, espera a chegada.
  void esperarChegada(std::uint64_t n) {
    if (auto f = std::dynamic_pointer_cast<retomavel::Fluxo>(par.servidor))
      while (f->Recebidos() < n)
        std::this_thread::sleep_for(1ms);
  }
  // Só respostas IN trazem dados.
  URB ler(bool in = true) { return lerRet(*par.cliente, in); }
  Erro terminar() {
    par.cliente->Close();
    t.join();
    return fim;
  }
  bool contem(const std::string &linha) { return reg.Texto().find(linha) != std::string::npos; }
};

class Motor : public testing::TestWithParam<Modo> {};
INSTANTIATE_TEST_SUITE_P(SocketEFluxo, Motor,
                         testing::Values(Modo::Socket, Modo::Fluxo, Modo::Entregue));

TEST_P(Motor, BulkInterrupcaoEIsocrono) {
  MotorRodando m(GetParam());
  m.enviar(Submit{.seq = 1, .direcao = 1, .ep = 1, .tamanho = 512}.bytes());
  ASSERT_TRUE(m.ap.esperarEnvios(1));
  Bytes treze(13);
  for (int i = 0; i < 13; ++i)
    treze[i] = std::uint8_t(0xA0 + i);
  m.ap.pendente(0)->concluir(treze, 13, 0);
  URB r = m.ler();
  EXPECT_EQ(r.Seq, 1u);
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.Real, 13u);
  EXPECT_EQ(r.Pacotes, PacotesNenhum);
  EXPECT_EQ(r.Dados, treze);

  Bytes cem(100, 0x42);
  m.enviar(Submit{.seq = 2, .direcao = 0, .ep = 2, .tamanho = 100, .dados = cem}.bytes());
  ASSERT_TRUE(m.ap.esperarEnvios(2));
  EXPECT_EQ(m.ap.envio(1).buffer, cem);
  m.ap.pendente(1)->concluir({}, 60, 0);
  // Real is 60, but an OUT reply carries no bytes after its header; with in=true lerRet would sit
  // waiting for 60 bytes that do not come.
  r = m.ler(false);
  EXPECT_EQ(r.Seq, 2u);
  EXPECT_EQ(r.Real, 60u); // aceitos pelo aparelho, sem dados depois
  EXPECT_TRUE(r.Dados.empty());

  // Endpoint fora da tabela é bulk; interrupção vem da tabela; isócrono é recusado.
  m.enviar(Submit{.seq = 3, .direcao = 1, .ep = 5, .tamanho = 8}.bytes());
  m.enviar(Submit{.seq = 4, .direcao = 1, .ep = 4, .tamanho = 8}.bytes());
  m.enviar(Submit{.seq = 5, .direcao = 1, .ep = 3, .tamanho = 8, .pacotes = 2, .dados = Bytes(32)}
               .bytes());
  r = m.ler();
  EXPECT_EQ(r.Seq, 5u);
  EXPECT_EQ(r.Status, -71);
  EXPECT_EQ(r.Real, 0u);
  EXPECT_EQ(r.Pacotes, 0);
  ASSERT_TRUE(m.ap.esperarEnvios(4));
  EXPECT_EQ(m.ap.envio(2).tipo, TipoTransferencia::Bulk);
  EXPECT_EQ(m.ap.envio(2).endpoint, 0x85);
  EXPECT_EQ(m.ap.envio(3).tipo, TipoTransferencia::Interrupcao);
  m.ap.pendente(2)->concluir({}, 0, 0xC0000004);
  r = m.ler();
  EXPECT_EQ(r.Seq, 3u);
  EXPECT_EQ(r.Status, -32);
  // Seq 4 was never completed by the test, so closing also has to end it. The empty text further
  // shows that the 32 bytes sent with seq 5 were consumed despite the refusal: left in the
  // connection, they would be read as a cut header and end in an error.
  EXPECT_EQ(m.terminar().texto(), "");
  EXPECT_EQ(m.ap.envios.size(), 4u); // o isócrono nunca chegou ao aparelho
  EXPECT_TRUE(m.contem(" SUB  seq=1 ep=81 tipo=2 in=true tam=512\n"));
  EXPECT_TRUE(
      m.contem(" SUB  seq=2 ep=02 tipo=2 in=false tam=100 dados=" + std::string(96, '4') + "…\n") ||
      m.contem(" SUB  seq=2 ep=02 tipo=2 in=false tam=100 dados=" + [] {
        // Hex of 48 bytes of 0x42, 96 digits: the log line stops there although 100 bytes were
        // sent, and the ellipsis marks the cut.
        std::string s;
        for (int i = 0; i < 48; ++i)
          s += "42";
        return s;
      }() + "…\n"));
  EXPECT_TRUE(m.contem(" RET  seq=1 ep=81 n=13 st=00000000 cancelado=false ("));
  EXPECT_TRUE(m.contem(") dados=a0a1a2a3a4a5a6a7a8a9aaabac\n"));
  EXPECT_TRUE(m.contem(" RET  seq=3 ep=85 n=0 st=c0000004 cancelado=false ("));
  EXPECT_TRUE(m.contem(" ISO  seq=5 ep=83 RECUSADO (isocronico nao suportado)\n"));
  EXPECT_NE(m.reg.Texto().find("erros ep=85 st=c0000004: 1\n"), std::string::npos);
}

TEST_P(Motor, ControleParaOAparelhoEControleLocal) {
  MotorRodando m(GetParam());
  // GET_DESCRIPTOR com wLength 18 e Tamanho 64: buffer de 8 + 18.
  std::array<std::uint8_t, 8> getDesc = {0x80, 6, 0, 1, 0, 0, 18, 0};
  m.enviar(Submit{.seq = 1, .direcao = 1, .ep = 0, .tamanho = 64, .setup = getDesc}.bytes());
  ASSERT_TRUE(m.ap.esperarEnvios(1));
  auto e = m.ap.envio(0);
  EXPECT_EQ(e.tipo, TipoTransferencia::Controle);
  EXPECT_EQ(e.endpoint, 0);
  EXPECT_EQ(e.tamanho, 26u);
  ASSERT_EQ(e.buffer.size(), 26u);
  EXPECT_EQ(Bytes(e.buffer.begin(), e.buffer.begin() + 8), Bytes(getDesc.begin(), getDesc.end()));
  // The reply is laid out like the buffer, setup first. The count of 18 given to concluir leaves
  // those 8 bytes out, and the client must get only the 18 that follow them.
  Bytes resposta = Bytes(getDesc.begin(), getDesc.end()) + Bytes(18, 0x12);
  m.ap.pendente(0)->concluir(resposta, 18, 0);
  URB r = m.ler();
  EXPECT_EQ(r.Real, 18u);
  EXPECT_EQ(r.Dados, Bytes(18, 0x12));

  // OUT de controle: só os primeiros min(dados, wLength) bytes vão, o resto é zero.
  std::array<std::uint8_t, 8> setLine = {0x21, 0x20, 0, 0, 0, 0, 7, 0};
  m.enviar(
      Submit{.seq = 2, .direcao = 0, .ep = 0, .tamanho = 9, .setup = setLine, .dados = Bytes(9, 7)}
          .bytes());
  // wLength is 7 but 9 bytes came: the buffer is 8 + 7 = 15 long, and the 2 left over must still
  // be taken off the connection, or the next header would be read from the wrong place.
  ASSERT_TRUE(m.ap.esperarEnvios(2));
  EXPECT_EQ(m.ap.envio(1).buffer, Bytes(setLine.begin(), setLine.end()) + Bytes(7, 7));
  m.ap.pendente(1)->concluir({}, 7, 0);
  r = m.ler(false);
  EXPECT_EQ(r.Real, 7u);
  EXPECT_TRUE(r.Dados.empty());

  // Locais: SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE(ENDPOINT_HALT).
  struct {
    // Setup bytes 2-3 are wValue and 4-5 wIndex, low byte first. In 01 0B 01 00 02 00 that makes
    // alternate setting 1 of interface 2, which the device sees as SetAltsetting 2 1; ResetPipe
    // gets the endpoint address in decimal, 0x81 = 129.
    std::array<std::uint8_t, 8> setup;
    const char *chamada;
    const char *linha;
  } locais[] = {
      {{0x00, 0x09, 1, 0, 0, 0, 0, 0},
       nullptr,
       " LOCAL seq=10 SET_CONFIGURATION 1 (respondido ok sem enviar)\n"},
      {{0x01, 0x0B, 1, 0, 2, 0, 0, 0},
       "SetAltsetting 2 1",
       " LOCAL seq=11 SET_INTERFACE if=2 alt=1 ok\n"},
      {{0x02, 0x01, 0, 0, 0x81, 0, 0, 0}, "ResetPipe 129", " LOCAL seq=12 CLEAR_HALT ep=81 ok\n"},
  };
  std::uint32_t seq = 10;
  for (auto &l : locais) {
    m.enviar(Submit{.seq = seq, .direcao = 0, .ep = 0, .setup = l.setup}.bytes());
    r = m.ler();
    EXPECT_EQ(r.Seq, seq);
    EXPECT_EQ(r.Status, 0);
    EXPECT_EQ(r.Pacotes, PacotesNenhum);
    EXPECT_TRUE(m.contem(l.linha)) << l.linha;
    ++seq;
  }
  m.ap.falharNoControle();
  m.enviar(
      Submit{.seq = 13, .direcao = 0, .ep = 0, .setup = {0x01, 0x0B, 1, 0, 2, 0, 0, 0}}.bytes());
  EXPECT_EQ(m.ler().Status, -32);
  m.enviar(
      Submit{.seq = 14, .direcao = 0, .ep = 0, .setup = {0x02, 0x01, 0, 0, 0x02, 0, 0, 0}}.bytes());
  EXPECT_EQ(m.ler().Status, -32);
  // The two failed calls are recorded as well, while SET_CONFIGURATION leaves no entry because it
  // is answered without calling the device.
  EXPECT_EQ(m.ap.chamadasFeitas(), (std::vector<std::string>{"SetAltsetting 2 1", "ResetPipe 129",
                                                             "SetAltsetting 2 1", "ResetPipe 2"}));
  EXPECT_TRUE(
      m.contem(" LOCAL seq=13 SET_INTERFACE if=2 alt=1 ERRO UsbDk_SetAltsetting: falhou\n"));
  EXPECT_TRUE(m.contem(" LOCAL seq=14 CLEAR_HALT ep=02 ERRO UsbDk_ResetPipe: falhou\n"));

  // CLEAR_FEATURE com wValue 1 não é local: vai ao aparelho.
  m.enviar(
      Submit{.seq = 15, .direcao = 0, .ep = 0, .setup = {0x02, 0x01, 1, 0, 0x81, 0, 0, 0}}.bytes());
  // Third send, although this is the eighth command: the five local ones in between never became
  // transfers.
  ASSERT_TRUE(m.ap.esperarEnvios(3));
  EXPECT_EQ(m.ap.envio(2).buffer.size(), 8u);
  m.ap.pendente(2)->concluir({}, 0, 0);
  EXPECT_EQ(m.ler().Seq, 15u);
  EXPECT_FALSE(m.terminar());
}

// Um aparelho que demora numa chamada de controle local não segura os outros comandos (no
// fluxo, eles chegam pela mesma trava em que a entrega direta roda); as chamadas seguem em
// ordem, e o fim da sessão espera a que está no aparelho.
TEST_P(Motor, ControleLocalDemoradoNaoSeguraOsOutros) {
  MotorRodando m(GetParam());
  Sinal solta;
  m.ap.segurarControle(&solta);
  m.enviar(Submit{.seq = 1, .setup = {0x01, 0x0B, 1, 0, 0, 0, 0, 0}}.bytes());
  m.enviar(Submit{.seq = 2, .setup = {0x02, 0x01, 0, 0, 0x81, 0, 0, 0}}.bytes());
  // The call is recorded on entry, before it blocks, so from here on SET_INTERFACE is known to be
  // inside the device, with CLEAR_HALT behind it.
  ASSERT_TRUE(m.ap.esperarChamadas(1));
  m.enviar(Submit{.seq = 3, .direcao = 1, .ep = 1, .tamanho = 4}.bytes());
  ASSERT_TRUE(m.ap.esperarEnvios(1));
  m.ap.pendente(0)->concluir({1, 2, 3, 4}, 4, 0);
  URB r = m.ler();
  EXPECT_EQ(r.Seq, 3u);
  EXPECT_EQ(r.Dados, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(m.ap.chamadasFeitas().size(), 1u); // o CLEAR_HALT espera o SET_INTERFACE
  solta.disparar();
  EXPECT_EQ(m.ler(false).Seq, 1u);
  EXPECT_EQ(m.ler(false).Seq, 2u);
  EXPECT_EQ(m.ap.chamadasFeitas(),
            (std::vector<std::string>{"SetAltsetting 0 1", "ResetPipe 129"}));

  Sinal soltaNoFim;
  m.ap.segurarControle(&soltaNoFim);
  m.enviar(Submit{.seq = 4, .setup = {0x01, 0x0B, 0, 0, 0, 0, 0, 0}}.bytes());
  ASSERT_TRUE(m.ap.esperarChamadas(3));
  // The release has to come from another thread, because terminar blocks this one until the held
  // call returns. acabou still false after 100 ms shows that the session is waiting for that call.
  std::thread soltar([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(m.acabou);
    soltaNoFim.disparar();
  });
  EXPECT_FALSE(m.terminar());
  soltar.join();
}

TEST_P(Motor, Desfazer) {
  MotorRodando m(GetParam());
  // Alvo já concluído: RET_UNLINK 0 na hora.
  m.enviar(Submit{.seq = 1, .direcao = 1, .ep = 1, .tamanho = 8}.bytes());
  ASSERT_TRUE(m.ap.esperarEnvios(1));
  m.ap.pendente(0)->concluir(Bytes(8, 1), 8, 0);
  EXPECT_EQ(m.ler().Seq, 1u);
  m.enviar(unlink(2, 1));
  URB r = m.ler();
  EXPECT_EQ(r.Tipo, RetUnlink);
  EXPECT_EQ(r.Seq, 2u);
  EXPECT_EQ(r.Status, 0);

  // Alvo pendente que o cancelamento conclui: só um RET_UNLINK -104.
  m.enviar(Submit{.seq = 3, .direcao = 1, .ep = 1, .tamanho = 8}.bytes());
  ASSERT_TRUE(m.ap.esperarEnvios(2));
  m.enviar(unlink(4, 3));
  r = m.ler();
  EXPECT_EQ(r.Tipo, RetUnlink);
  EXPECT_EQ(r.Seq, 4u);
  EXPECT_EQ(r.Status, -104);

  // Alvo que conclui com dados antes do cancelamento: RET_SUBMIT e depois RET_UNLINK 0.
  // Um segundo unlink do mesmo alvo é respondido na hora com 0.
  m.enviar(Submit{.seq = 5, .direcao = 1, .ep = 1, .tamanho = 8}.bytes());
  ASSERT_TRUE(m.ap.esperarEnvios(3));
  auto p = m.ap.pendente(2);
  // Makes the cancellation leave the transfer pending, so the test can complete it with data
  // afterwards, as when a completion and an unlink cross.
  p->ignorar();
  m.enviar(unlink(6, 5));
  // Answered before the first unlink, which stays tied to the pending transfer: the client reads
  // 7, then 5 with its data, then 6.
  m.enviar(unlink(7, 5));
  r = m.ler();
  EXPECT_EQ(r.Tipo, RetUnlink);
  EXPECT_EQ(r.Seq, 7u);
  EXPECT_EQ(r.Status, 0);
  p->concluir(Bytes(4, 9), 4, 0);
  r = m.ler();
  EXPECT_EQ(r.Tipo, RetSubmit);
  EXPECT_EQ(r.Seq, 5u);
  EXPECT_EQ(r.Dados, Bytes(4, 9));
  r = m.ler();
  EXPECT_EQ(r.Tipo, RetUnlink);
  EXPECT_EQ(r.Seq, 6u);
  EXPECT_EQ(r.Status, 0);
  EXPECT_FALSE(m.terminar());
  EXPECT_TRUE(m.contem(" UNL  seq=4 alvo=3\n"));
  EXPECT_TRUE(m.contem(" RET  seq=3 ep=81 n=0 st=c0010000 cancelado=true ("));
}

TEST_P(Motor, LimiteDeEmAndamentoERecusaDoAparelho) {
  MotorRodando m(GetParam());
  // The limit is 256 in flight: commands 1 to 256 stay pending in the device, and 257 is refused
  // by the session without getting there.
  for (std::uint32_t s = 1; s <= 257; ++s)
    m.enviar(Submit{.seq = s, .direcao = 1, .ep = 1, .tamanho = 8}.bytes());
  URB r = m.ler();
  EXPECT_EQ(r.Seq, 257u);
  EXPECT_EQ(r.Status, -71);
  EXPECT_EQ(r.Pacotes, PacotesNenhum);
  EXPECT_EQ(m.ap.quantosEnvios(), 256u);
  EXPECT_TRUE(m.contem(" LOTADO seq=257 ep=81\n"));
  // As anteriores seguem: uma conclui e libera lugar para outra.
  m.ap.pendente(100)->concluir(Bytes(1, 5), 1, 0);
  r = m.ler();
  EXPECT_EQ(r.Seq, 101u);
  m.enviar(Submit{.seq = 258, .direcao = 1, .ep = 1, .tamanho = 8}.bytes());
  ASSERT_TRUE(m.ap.esperarEnvios(257));

  // Seq 258 filled the freed place, so 256 are in flight again. Without one more completion, 259
  // would be stopped by the limit with -71 and never meet the device's own refusal.
  m.ap.pendente(0)->concluir(Bytes(1, 5), 1, 0);
  EXPECT_EQ(m.ler().Seq, 1u);
  {
    std::lock_guard t(m.ap.mu_);
    m.ap.recusar = true;
  }
  m.enviar(Submit{.seq = 259, .direcao = 0, .ep = 2, .tamanho = 1, .dados = {1}}.bytes());
  r = m.ler();
  EXPECT_EQ(r.Seq, 259u);
  EXPECT_EQ(r.Status, -108);
  EXPECT_TRUE(m.contem(" ERRO seq=259 ep=02 Enviar: aparelho sendo devolvido ao Windows\n"));
  EXPECT_FALSE(m.terminar());
  // Each transfer is waited for exactly once, whether the test completed it or the end of the
  // session cancelled it.
  for (auto &p : m.ap.pendentes)
    EXPECT_EQ(p->esperas, 1);
}

TEST_P(Motor, FimDoParEsperaTodasAsPendentes) {
  MotorRodando m(GetParam());
  for (std::uint32_t s = 1; s <= 5; ++s)
    m.enviar(Submit{.seq = s, .direcao = 1, .ep = 1, .tamanho = 8}.bytes());
  ASSERT_TRUE(m.ap.esperarEnvios(5));
  for (int i = 0; i < 5; ++i)
    m.ap.pendente(i)->ignorar();
  m.par.cliente->Close();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(m.acabou); // canceladas, mas o aparelho ainda não as concluiu
  // Concluídas com a linha ocupada, as respostas ainda não saíram: o fim espera por elas.
  Sinal soltaLinha;
  m.linha.postar([&] { soltaLinha.esperar(10s); });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(m.ap.pendente(i)->quantosCancelamentos(), 1);
    m.ap.pendente(i)->concluir({}, 0, 0xC0010000);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(m.acabou);
  soltaLinha.disparar();
  m.t.join();
  EXPECT_FALSE(m.fim);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(m.ap.pendente(i)->esperas, 1);
}

// Um aparelho que conclui de vários fios: as respostas saem na ordem em que as conclusões
// aconteceram (a ordem das chamadas de AoConcluir, postas em fila aqui por uma trava).
TEST_P(Motor, OrdemDasConclusoesDeVariosFios) {
  MotorRodando m(GetParam());
  constexpr std::uint32_t N = 64;
  for (std::uint32_t s = 1; s <= N; ++s)
    m.enviar(Submit{.seq = s, .direcao = 1, .ep = 1, .tamanho = 8}.bytes());
  ASSERT_TRUE(m.ap.esperarEnvios(N));
  std::mutex muOrdem;
  std::vector<std::uint32_t> ordem;
  std::vector<std::thread> fios;
  for (std::uint32_t k = 0; k < 4; ++k)
    fios.emplace_back([&, k] {
      for (std::uint32_t i = N - 1 - k; i < N; i -= 4) {
        std::lock_guard t(muOrdem);
        m.ap.pendente(i)->concluir(Bytes(8, std::uint8_t(i + 1)), 8, 0);
        ordem.push_back(i + 1);
      }
    });
  for (auto &f : fios)
    f.join();
  for (std::uint32_t i = 0; i < N; ++i) {
    URB r = m.ler();
    ASSERT_EQ(r.Seq, ordem[i]) << i;
    EXPECT_EQ(r.Dados, Bytes(8, std::uint8_t(r.Seq)));
  }
  EXPECT_FALSE(m.terminar());
}

TEST_P(Motor, SeqRepetidoNaoEscondeTransferenciaDoFim) {
  MotorRodando m(GetParam());
  m.enviar(Submit{.seq = 1, .direcao = 1, .ep = 1, .tamanho = 8}.bytes());
  m.enviar(Submit{.seq = 1, .direcao = 1, .ep = 1, .tamanho = 8}.bytes());
  ASSERT_TRUE(m.ap.esperarEnvios(2));
  EXPECT_FALSE(m.terminar()); // antes, a primeira nunca era cancelada e o laço não voltava
  EXPECT_EQ(m.ap.pendente(0)->cancelamentos, 1);
  EXPECT_EQ(m.ap.pendente(1)->cancelamentos, 1);
}

TEST_P(Motor, ComandoDesconhecidoOuTruncado) {
  {
    MotorRodando m(GetParam());
    Bytes b;
    anexar(b, {.Tipo = 7});
    m.enviar(b);
    m.t.join();
    EXPECT_EQ(m.fim.texto(), "comando USB/IP desconhecido 7");
  }
  {
    MotorRodando m(GetParam());
    m.enviar(Bytes(20, 0));
    // If the 20 bytes were lost, the close would look like an end between two commands, which is
    // no error; they must arrive for the header to be cut short.
    m.esperarChegada(20);
    EXPECT_EQ(m.terminar().texto(), "unexpected EOF");
  }
}

// Entrega cada remessa no fio da linha, como o fluxo com o transporte nela: f e depois correm
// lá, e o depois recebe uma escrita própria. Anota cada escrita: se veio pelo depois e se foi no
// fio da linha. Avisa o fim no Close.
class ConexaoNaLinha : public Conexao {
public:
  struct Feita {
    Bytes b;
    bool noDepois, nela;
  };
  explicit ConexaoNaLinha(LinhaES &l) : linha_(l) {}
  Resultado<std::size_t> Read(std::span<std::uint8_t>) override {
    std::unique_lock t(mu_);
    cv_.wait(t, [&] { return fechada_; });
    return erroFim();
  }
  Resultado<std::size_t> Write(std::span<const std::uint8_t> b) override {
    anotar(b, false);
    return b.size();
  }
  Erro Close() override {
    AoFim f;
    {
      std::lock_guard t(mu_);
      fechada_ = true;
      f = std::exchange(aoFim_, nullptr);
      cv_.notify_all();
    }
    if (f)
      f(erroFim());
    return {};
  }
  bool AoEncerrar(AoFim f) override {
    {
      std::lock_guard t(mu_);
      if (!fechada_) {
        aoFim_ = std::move(f);
        return true;
      }
    }
    f(erroFim());
    return true;
  }
  bool EntregarDireto(Direto f, Depois depois) override {
    std::unique_lock t(mu_);
    if (!f)
      cv_.wait(t, [&] { return rodando_ == 0; });
    f_ = std::move(f);
    depois_ = std::move(depois);
    cv_.notify_all();
    return true;
  }
  void remessa(Bytes b) {
    {
      std::unique_lock t(mu_);
      cv_.wait(t, [&] { return f_ != nullptr; });
    }
    linha_.postar([this, b = std::move(b)] {
      Direto f;
      Depois d;
      {
        std::lock_guard t(mu_);
        f = f_;
        d = depois_;
        ++rodando_;
      }
      emRemessa = true;
      bool aceita = f && f(b) == b.size();
      emRemessa = false;
      if (aceita && d)
        d([this](std::span<const std::uint8_t> x) {
          anotar(x, true);
          return Resultado<std::size_t>(x.size());
        });
      std::lock_guard t(mu_);
      --rodando_;
      cv_.notify_all();
    });
  }
  // As respostas escritas até haver n, na ordem dos bytes; as de seqnum em in trazem dados.
  std::vector<URB> respostas(std::size_t n, std::vector<std::uint32_t> in) {
    std::unique_lock t(mu_);
    std::vector<URB> r;
    cv_.wait_for(t, 5s, [&] {
      r = ler(in);
      return r.size() >= n;
    });
    return r;
  }
  std::vector<Feita> feitas() {
    std::lock_guard t(mu_);
    return feitas_;
  }
  // Dentro de f: onde o fluxo tem a trava dele.
  std::atomic<bool> emRemessa{false};

private:
  void anotar(std::span<const std::uint8_t> b, bool noDepois) {
    std::lock_guard t(mu_);
    feitas_.push_back({{b.begin(), b.end()}, noDepois, linha_.nela()});
    cv_.notify_all();
  }
  std::vector<URB> ler(const std::vector<std::uint32_t> &in) {
    Bytes tudo;
    for (auto &f : feitas_)
      tudo.insert(tudo.end(), f.b.begin(), f.b.end());
    std::vector<URB> r;
    std::size_t i = 0;
    while (i + TamanhoCabecalhoURB <= tudo.size()) {
      URB u;
      static_cast<CabecalhoURB &>(u) = lerCabecalhoURB(
          std::span<const std::uint8_t, TamanhoCabecalhoURB>(tudo.data() + i, TamanhoCabecalhoURB));
      i += TamanhoCabecalhoURB;
      if (u.Tipo == RetSubmit && std::find(in.begin(), in.end(), u.Seq) != in.end()) {
        if (i + u.Real > tudo.size())
          break; // os dados ainda não chegaram todos
        u.Dados.assign(tudo.begin() + std::ptrdiff_t(i), tudo.begin() + std::ptrdiff_t(i + u.Real));
        i += u.Real;
      }
      r.push_back(std::move(u));
    }
    return r;
  }
  LinhaES &linha_;
  std::mutex mu_;
  std::condition_variable cv_;
  Direto f_;
  Depois depois_;
  AoFim aoFim_;
  int rodando_ = 0;
  bool fechada_ = false;
  std::vector<Feita> feitas_;
};

// Como no agente: ninguém lê, a sessão só recebe o que a conexão entrega e o aviso do fim.
struct MotorNaLinha {
  LinhaES linha;
  ConexaoNaLinha conn{linha};
  AparelhoFalso ap;
  Sessao s{conn, linha, ap, {{0x81, TipoTransferencia::Bulk}}, nullptr, 0};
  Sinal acabou;
  Erro fim;
  MotorNaLinha() {
    EXPECT_TRUE(servirEntregue(conn, linha, s, [this](Erro e) {
      fim = std::move(e);
      acabou.disparar();
    }));
  }
  ~MotorNaLinha() {
    conn.Close();
    EXPECT_TRUE(acabou.esperar(10s));
    for (auto &f : conn.feitas())
      EXPECT_TRUE(f.nela);
  }
};

// Um comando inválido recusa a remessa e termina a sessão sem tarefa nenhuma lendo; o que já
// tinha ficado pronto na remessa ainda sai, antes do fim.
TEST(MotorNaLinha, ComandoInvalidoTerminaSemLeitor) {
  MotorNaLinha m;
  {
    std::lock_guard t(m.ap.mu_);
    m.ap.naHora = true;
  }
  Bytes mau;
  anexar(mau, {.Tipo = 7});
  m.conn.remessa(Submit{.seq = 1, .direcao = 1, .ep = 1, .tamanho = 4}.bytes() + mau);
  ASSERT_TRUE(m.acabou.esperar(5s));
  EXPECT_EQ(m.fim.texto(), "comando USB/IP desconhecido 7");
  auto r = m.conn.respostas(1, {1});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Seq, 1u);
  EXPECT_EQ(r[0].Dados, Bytes(4, 0x5A));
}

// Com a remessa no fio da linha e um aparelho que conclui na hora, o que ficou pronto nela sai
// no depois dela, numa escrita só: nenhum salto pela agenda, e nada montado sob a trava.
TEST(MotorNaLinha, RemessaRespondeNoDepoisNumaEscrita) {
  MotorNaLinha m;
  std::atomic<int> montadasNaRemessa{0};
  {
    std::lock_guard t(m.ap.mu_);
    m.ap.naHora = true;
    m.ap.aoEsperar = [&] { montadasNaRemessa += m.conn.emRemessa ? 1 : 0; };
  }
  m.conn.remessa(Submit{.seq = 1, .direcao = 1, .ep = 1, .tamanho = 4}.bytes() +
                 Submit{.seq = 2, .setup = {0x00, 0x09, 1, 0, 0, 0, 0, 0}}.bytes() + unlink(4, 99) +
                 Submit{.seq = 3, .ep = 2, .tamanho = 2, .dados = {7, 7}}.bytes());
  auto r = m.conn.respostas(4, {1});
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].Seq, 1u);
  EXPECT_EQ(r[0].Dados, Bytes(4, 0x5A));
  EXPECT_EQ(r[1].Seq, 2u);
  EXPECT_EQ(r[2].Tipo, RetUnlink);
  EXPECT_EQ(r[2].Seq, 4u);
  EXPECT_EQ(r[3].Seq, 3u);
  EXPECT_EQ(r[3].Real, 2u);
  auto f = m.conn.feitas();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].noDepois);
  EXPECT_EQ(montadasNaRemessa, 0);
}

// Respostas grandes prontas juntas saem em escritas de MaiorLote no máximo, sem perder byte.
TEST(MotorNaLinha, LoteGrandeEmPedacos) {
  MotorNaLinha m;
  {
    std::lock_guard t(m.ap.mu_);
    m.ap.naHora = true;
  }
  Bytes cmds;
  std::vector<std::uint32_t> seqs;
  for (std::uint32_t s = 1; s <= 8; ++s) {
    cmds = cmds + Submit{.seq = s, .direcao = 1, .ep = 1, .tamanho = 65536}.bytes();
    seqs.push_back(s);
  }
  m.conn.remessa(cmds);
  auto r = m.conn.respostas(8, seqs);
  ASSERT_EQ(r.size(), 8u);
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(r[i].Seq, i + 1);
    EXPECT_EQ(r[i].Dados, Bytes(65536, 0x5A));
  }
  auto f = m.conn.feitas();
  EXPECT_GE(f.size(), 3u);
  for (auto &e : f) {
    EXPECT_LE(e.b.size(), MaiorLote);
    EXPECT_TRUE(e.noDepois);
  }
}

// Uma conclusão de outro fio que já foi para a agenda não é passada pela que veio na hora
// dentro da remessa seguinte.
TEST(MotorNaLinha, ConclusaoACaminhoVemAntesDaQueConcluiNaHora) {
  MotorNaLinha m;
  m.conn.remessa(Submit{.seq = 1, .direcao = 1, .ep = 1, .tamanho = 4}.bytes());
  ASSERT_TRUE(m.ap.esperarEnvios(1));
  {
    std::lock_guard t(m.ap.mu_);
    m.ap.naHora = true;
    m.ap.aoEnviar = [&] {
      std::thread([&] { m.ap.pendente(0)->concluir(Bytes(4, 1), 4, 0); }).join();
    };
  }
  m.conn.remessa(Submit{.seq = 3, .direcao = 1, .ep = 1, .tamanho = 4}.bytes());
  auto r = m.conn.respostas(2, {1, 3});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Seq, 1u);
  EXPECT_EQ(r[0].Dados, Bytes(4, 1));
  EXPECT_EQ(r[1].Seq, 3u);
  EXPECT_EQ(r[1].Dados, Bytes(4, 0x5A));
}

} // namespace
} // namespace tavrel::usbip

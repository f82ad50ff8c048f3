// De ponta a ponta em loopback TCP: a biblioteca host contra o servidor com aparelhos
// simulados, e a ferramenta usbip do Debian listando o aparelho exportado.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>

#include "servidor_simulado.hpp"
#include "usbiphost/host.hpp"

namespace tavrel::usbip {
namespace {

using namespace teste;
using namespace usbiphost;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Uses EXPECT because the fatal ASSERT macros need a function that returns void. The returned
// client owns the connection, so the caller must keep it for as long as the session is needed.
std::unique_ptr<Cliente> importar(ServidorSimulado &s) {
  auto c = Cliente::Conectar("127.0.0.1", s.porta());
  EXPECT_TRUE(c) << c.erro().texto();
  auto d = (*c)->Importar("1-1");
  EXPECT_TRUE(d) << d.erro().texto();
  return std::move(*c);
}

// ep is the number without the direction bit; in supplies the direction, so bulk(3, true, ...)
// addresses 0x83. tamanho is set apart from dados because an IN asks for a length and sends no
// data.
Pedido bulk(std::uint8_t ep, bool in, std::uint32_t tamanho, Bytes dados = {}) {
  Pedido p;
  p.endpoint = ep;
  p.in = in;
  p.tamanho = tamanho;
  p.dados = std::move(dados);
  return p;
}

TEST(Integracao, ListaEImportacaoComEnumeracao) {
  ServidorSimulado s;
  {
    auto c = Cliente::Conectar("127.0.0.1", s.porta());
    ASSERT_TRUE(c);
    auto l = (*c)->Listar();
    ASSERT_TRUE(l) << l.erro().texto();
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].busid, "1-1");
    EXPECT_EQ((*l)[0].idVendor, 0x1209);
    EXPECT_EQ((*l)[0].idProduct, 0x7A02);
    EXPECT_EQ((*l)[0].speed, 3u);
    EXPECT_EQ((*l)[0].interfaces.size(), 1u);
  }
  auto c = Cliente::Conectar("127.0.0.1", s.porta());
  ASSERT_TRUE(c);
  // The refused import is tried on its own connection; importar opens a fresh one for the accepted
  // import.
  EXPECT_EQ((*c)->Importar("1-2").erro().texto(), "importacao de 1-2 recusada (status 1)");
  auto cli = importar(s);
  auto e = cli->Enumerar();
  ASSERT_TRUE(e) << e.erro().texto();
  EXPECT_EQ(e->dispositivo, s.exp().Descritor);
  EXPECT_EQ(e->configuracao, s.exp().Configuracao);
}

TEST(Integracao, DezesseisMiBPeloLacoComMuitasEmAndamento) {
  ServidorSimulado s;
  auto cli = importar(s);
  // The total is exactly 256 pieces of 64 KiB, so the slice taken from origem never runs past its
  // end. Up to 8 transfers are in flight in each direction.
  constexpr std::size_t Total = 16 << 20, Pedaco = 64 << 10, Voo = 8;
  Bytes origem(Total);
  for (std::size_t i = 0; i < Total; ++i)
    origem[i] = std::uint8_t(i * 31 + i / 4099);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t enviados = 0, aceitos = 0, outsNoAr = 0, insNoAr = 0;
  Bytes recebido;
  bool falhou = false;
  std::unique_lock trava(mu);
  while (recebido.size() < Total && !falhou) {
    while (outsNoAr < Voo && enviados < Total) {
      Bytes pedaco(origem.begin() + std::ptrdiff_t(enviados),
                   origem.begin() + std::ptrdiff_t(enviados + Pedaco));
      enviados += Pedaco;
      // Counted before the submission, since the callback may run before Submeter returns and its
      // decrement would wrap an unsigned zero. The lock is released for the same reason: the
      // callback takes mu.
      ++outsNoAr;
      trava.unlock();
      auto r = cli->Submeter(bulk(1, false, Pedaco, std::move(pedaco)), [&](Resposta r) {
        std::lock_guard t(mu);
        falhou |= r.Tipo != RetSubmit || r.Status != 0 || r.Real != Pedaco;
        aceitos += r.Real;
        --outsNoAr;
        cv.notify_all();
      });
      trava.lock();
      ASSERT_TRUE(r);
    }
    while (insNoAr < Voo) {
      ++insNoAr;
      trava.unlock();
      auto r = cli->Submeter(bulk(1, true, Pedaco), [&](Resposta r) {
        std::lock_guard t(mu);
        if (r.Tipo == RetSubmit && r.Status == 0) {
          // Data is appended in the order the callbacks run, so the final comparison also checks
          // that IN replies keep stream order.
          recebido.insert(recebido.end(), r.Dados.begin(), r.Dados.end());
        } else if (recebido.size() < Total) {
          falhou = true;
        }
        --insNoAr;
        cv.notify_all();
      });
      trava.lock();
      ASSERT_TRUE(r);
    }
    // Wakes when there is something to do: a failure, all data received, or a free slot in either
    // direction. A stall of 10 seconds fails the test instead of hanging it.
    ASSERT_TRUE(cv.wait_for(trava, 10s, [&] {
      return falhou || recebido.size() >= Total || (outsNoAr < Voo && enviados < Total) ||
             insNoAr < Voo;
    }));
  }
  // Must be released before Fechar, because the callbacks of the remaining INs need mu to finish.
  trava.unlock();
  ASSERT_FALSE(falhou);
  EXPECT_EQ(aceitos + 0, enviados);
  ASSERT_EQ(recebido.size(), Total);
  EXPECT_TRUE(recebido == origem);
  cli->Fechar(); // as IN que sobraram são canceladas pelo fim da sessão
  ASSERT_TRUE(s.s->EsperarFins(1));
  EXPECT_EQ(s.capturado().QuantasPendentes(), 0u);
}

TEST(Integracao, DesfazerPendenteEConcluida) {
  ServidorSimulado s;
  auto cli = importar(s);
  std::promise<Resposta> alvo, unl;
  // Nothing has been written to the loop yet, so this IN has no data to return and stays pending
  // until it is unlinked.
  auto seq = cli->Submeter(bulk(1, true, 64), [&](Resposta r) { alvo.set_value(r); });
  ASSERT_TRUE(seq);
  ASSERT_TRUE(cli->Desfazer(*seq, [&](Resposta r) { unl.set_value(r); }));
  Resposta u = unl.get_future().get();
  EXPECT_EQ(u.Tipo, RetUnlink);
  // -104 is ECONNRESET: the unlink reached the transfer in time. In the second half of the test
  // the target has already been answered, and the status is 0.
  EXPECT_EQ(u.Status, -104);
  EXPECT_EQ(alvo.get_future().get().Tipo, RetUnlink); // nenhum RET_SUBMIT para o alvo

  // These 4 bytes give the next IN something to return, so it completes by itself before the
  // unlink.
  auto out = cli->Transferir(bulk(1, false, 4, {1, 2, 3, 4}));
  ASSERT_TRUE(out);
  auto in = cli->Submeter(bulk(1, true, 64), [](Resposta) {});
  ASSERT_TRUE(in);
  std::promise<Resposta> unl2;
  // Um pedido qualquer depois garante que a IN já foi respondida.
  ASSERT_TRUE(cli->Transferir(Pedido::controle(0x80, 0, 0, 0, 2)));
  ASSERT_TRUE(cli->Desfazer(*in, [&](Resposta r) { unl2.set_value(r); }));
  Resposta u2 = unl2.get_future().get();
  EXPECT_EQ(u2.Tipo, RetUnlink);
  EXPECT_EQ(u2.Status, 0);
  // Um RET_SUBMIT a mais teria feito a recepção falhar com seqnum desconhecido.
  ASSERT_TRUE(cli->Transferir(Pedido::controle(0x80, 0, 0, 0, 2)));
  EXPECT_FALSE(cli->ErroRecepcao());
}

TEST(Integracao, LimiteIsocronoEFimComPendentes) {
  ServidorSimulado s;
  auto cli = importar(s);
  std::atomic<int> canceladas{0};
  // The loop is empty, so all 256 stay pending and fill the session's limit. The next request is
  // answered at once with -71 (EPROTO) and not queued.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(cli->Submeter(bulk(1, true, 8), [&](Resposta r) {
      // Type 0 marks a request that ended without a reply from the server, which here happens when
      // the client closes.
      if (r.Tipo == 0)
        ++canceladas;
    }));
  auto r = cli->Transferir(bulk(1, true, 8));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, -71);
  EXPECT_EQ(r->Pacotes, PacotesNenhum);
  // O endpoint 0x83 é isócrono (alternativa 1 da interface 0).
  Pedido iso = bulk(3, true, 1024);
  iso.pacotes = 1;
  r = cli->Transferir(iso);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, -71);
  EXPECT_EQ(r->Pacotes, 0);
  cli->Fechar();
  ASSERT_TRUE(s.s->EsperarFins(1));
  // A sessão só terminou depois de todas as 256 concluírem no aparelho.
  EXPECT_EQ(s.capturado().QuantasPendentes(), 0u);
  EXPECT_EQ(canceladas, 256);
  std::string t = s.reg().Texto();
  std::size_t rets = 0;
  // Exactly 256 such lines are expected, one per transfer that reached the device; the two refused
  // requests add none.
  for (auto p = t.find(" RET  "); p != std::string::npos; p = t.find(" RET  ", p + 1))
    ++rets;
  EXPECT_EQ(rets, 256u);
  EXPECT_NE(t.find(" FIM sessao: <nil>\n"), std::string::npos);
}

TEST(Integracao, PararDuranteTransferencias) {
  ServidorSimulado s;
  auto cli = importar(s);
  std::mutex mu;
  std::vector<Resposta> respostas;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(cli->Submeter(bulk(1, true, 8), [&](Resposta r) {
      std::lock_guard t(mu);
      respostas.push_back(r);
    }));
  // A control round trip serves as a barrier: its reply shows that the server has already handled
  // the five earlier submissions.
  ASSERT_TRUE(cli->Transferir(Pedido::controle(0x80, 0, 0, 0, 2))); // as 5 já estão no aparelho
  EXPECT_FALSE(s.ap().Parar());
  // After Parar, new transfers get -108 (ESHUTDOWN). Waiting for this reply also means the five
  // earlier replies have arrived, so the vector can be checked without another wait.
  auto r = cli->Transferir(bulk(1, false, 1, {7}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, -108);
  {
    std::lock_guard t(mu);
    ASSERT_EQ(respostas.size(), 5u);
    for (auto &x : respostas)
      EXPECT_EQ(x.Status, -104);
  }
  // Stopping twice must not be an error.
  EXPECT_FALSE(s.ap().Parar());
}

// A ferramenta do Linux não roda de dentro do Wine.
#ifndef _WIN32
TEST(Integracao, FerramentaUsbipDoDebianListaOAparelho) {
  const char *caminhos[] = {"/usr/sbin/usbip", "/usr/bin/usbip", "/sbin/usbip"};
  std::string usbip;
  // The loop has no break, so when several paths exist the last one is used.
  for (const char *c : caminhos)
    if (std::filesystem::exists(c))
      usbip = c;
  if (usbip.empty())
    GTEST_SKIP() << "ferramenta usbip ausente";
  ServidorSimulado s(usbdk::simulado::IdSerial);
  // 2>&1 brings the tool's error text into saida, which the checks below print when they fail.
  std::string cmd = usbip + " --tcp-port " + std::to_string(s.porta()) + " list -r 127.0.0.1 2>&1";
  std::FILE *p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string saida;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
    saida.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << saida;
  EXPECT_NE(saida.find("1-1:"), std::string::npos) << saida;
  EXPECT_NE(saida.find("1209:7a01"), std::string::npos) << saida;
  EXPECT_NE(saida.find("/tavrel/1-1"), std::string::npos) << saida;
  // Classe do aparelho e das duas interfaces (comunicação CDC e dados CDC).
  EXPECT_NE(saida.find("(02/00/00)"), std::string::npos) << saida;
  EXPECT_NE(saida.find("0 - "), std::string::npos) << saida;
  EXPECT_NE(saida.find("(02/02/01)"), std::string::npos) << saida;
  EXPECT_NE(saida.find("1 - "), std::string::npos) << saida;
  EXPECT_NE(saida.find("(0a/00/00)"), std::string::npos) << saida;
  std::cout << saida;
}
#endif

} // namespace
} // namespace tavrel::usbip

// O cliente WebSocket do agente: a resposta HTTP do upgrade e as conexões na linha de E/S dada
// (contra o servidor de roteiro).
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "agente/cliente_ws.hpp"
#include "comum/linha.hpp"
#include "comum/sincronia.hpp"
#include "roteiro.hpp"

using namespace tavrel;
using namespace tavrel::agente;
using namespace std::chrono_literals;

namespace {

using Campos = std::vector<std::pair<std::string, std::string>>;

// Accepted cases must also match the field list in order, with names in lower case and values
// unchanged. Some refusals sit close to accepted input: a missing final blank line passes, but a
// field line without its own CRLF does not; 1010 must not be cut to 101, and 099 has three digits
// yet is below 100.
TEST(CabecalhoHTTP, RespostasBoasEMalformadas) {
  struct Caso {
    std::string nome;
    std::string texto;
    int status; // 0: recusada
    Campos campos;
  } casos[] = {
      {"upgrade",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: abc=\r\n\r\n",
       101,
       {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-accept", "abc="}}},
      {"nomes sem caixa, brancos aparados, valor vazio, corpo ignorado",
       "HTTP/1.0 503 Service Unavailable\r\nCONTENT-Length:\t 8 \r\nX-Vazio:\r\n\r\nrecusado",
       503,
       {{"content-length", "8"}, {"x-vazio", ""}}},
      {"sem motivo e sem a linha em branco", "HTTP/1.1 404\r\nA: b\r\n", 404, {{"a", "b"}}},
      {"dois pontos no valor",
       "HTTP/1.1 200 OK\r\nLocation: http://x:1/\r\n\r\n",
       200,
       {{"location", "http://x:1/"}}},
      {"vazia", "", 0, {}},
      {"sem CRLF", "HTTP/1.1 101 OK", 0, {}},
      {"outra versao", "HTTP/2 101 OK\r\n\r\n", 0, {}},
      {"nao e HTTP", "SSH-2.0-OpenSSH\r\n\r\n", 0, {}},
      {"status com letra", "HTTP/1.1 1x1 OK\r\n\r\n", 0, {}},
      {"status de quatro digitos", "HTTP/1.1 1010 OK\r\n\r\n", 0, {}},
      {"status menor que 100", "HTTP/1.1 099 OK\r\n\r\n", 0, {}},
      {"campo sem dois pontos", "HTTP/1.1 101 OK\r\nUpgrade websocket\r\n\r\n", 0, {}},
      {"nome vazio", "HTTP/1.1 101 OK\r\n: x\r\n\r\n", 0, {}},
      {"nome com espaco", "HTTP/1.1 101 OK\r\nUp grade: websocket\r\n\r\n", 0, {}},
      {"linha dobrada", "HTTP/1.1 101 OK\r\nUpgrade: web\r\n x: socket\r\n\r\n", 0, {}},
      {"campo sem CRLF", "HTTP/1.1 101 OK\r\nUpgrade: websocket", 0, {}},
  };
  for (const auto &c : casos) {
    auto r = lerCabecalhoHTTP(c.texto);
    // ASSERT ends the test at the first wrong verdict, so the result is read below only when a
    // header was expected and parsed.
    ASSERT_EQ(r.ok(), c.status != 0) << c.nome;
    if (!r)
      continue;
    EXPECT_EQ(r->status, c.status) << c.nome;
    EXPECT_EQ(r->campos, c.campos) << c.nome;
  }
}

// With A given as 1 and then 3, the lookup returns 1. The queries are in lower case because
// parsing lowers the names, and an absent field gives nullopt rather than an empty string.
TEST(CabecalhoHTTP, CampoDevolveOPrimeiroComONome) {
  auto r = lerCabecalhoHTTP("HTTP/1.1 101 OK\r\nA: 1\r\nB: 2\r\nA: 3\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->campo("a"), "1");
  EXPECT_EQ(r->campo("b"), "2");
  EXPECT_EQ(r->campo("c"), std::nullopt);
}

// ---- As conexões na linha de E/S ----

using Modo = ClienteWS::Modo;
constexpr std::size_t Limite = std::size_t{1} << 20;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

Erro enviar(ClienteWS &c, std::string_view s, bool binaria) {
  const std::span<const std::uint8_t> partes[] = {bytes(s)};
  return c.Enviar(binaria, partes, 5s);
}

// O que a entrega de um túnel recebeu: os bytes, as quedas e se algo veio fora da linha.
struct Entregas {
  std::mutex mu;
  std::condition_variable cv;
  std::string recebido;
  int quedas = 0;
  bool foraDaLinha = false;

  void ligar(ClienteWS &c, LinhaES &linha) {
    c.Entregar(
        [this, &linha](std::span<const std::uint8_t> b) {
          std::lock_guard t(mu);
          foraDaLinha |= !linha.nela();
          recebido.append(reinterpret_cast<const char *>(b.data()), b.size());
          cv.notify_all();
        },
        [this, &linha](const Erro &) {
          std::lock_guard t(mu);
          foraDaLinha |= !linha.nela();
          ++quedas;
          cv.notify_all();
        });
  }
  bool esperar(const std::string &tudo) {
    std::unique_lock t(mu);
    return cv.wait_for(t, 5s, [&] { return recebido == tudo; });
  }
};

struct Discada {
  std::shared_ptr<ClienteWS> c;
  std::shared_ptr<teste::ConexaoRoteiro> lado;
};

Discada discar(teste::ServidorRoteiro &srv, LinhaES &linha, Modo modo) {
  auto c = ClienteWS::Discar(linha, ClienteHTTP(0s, srv.certificado().digest), srv.urlWS(), 5s,
                             modo, Limite);
  EXPECT_TRUE(c) << c.erro().texto();
  if (!c)
    return {};
  return {std::move(*c), srv.aceitar()};
}

#ifdef __linux__
std::ptrdiff_t fiosDoProcesso() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                       std::filesystem::directory_iterator());
}
#endif

// A sessão de controle e dois túneis numa linha só: tudo que chega é tratado nela, e nenhuma
// conexão ganha um fio.
TEST(ClienteWSNaLinha, ConexoesDeUmaLinhaRodamNelaSemUmFioCada) {
  teste::ServidorRoteiro srv;
  LinhaES linha; // antes das conexões: destruída depois delas
#ifdef __linux__
  const auto fiosAntes = fiosDoProcesso();
#endif
  auto controle = discar(srv, linha, Modo::Mensagens);
  ASSERT_TRUE(controle.c && controle.lado);
  Discada tuneis[2];
  Entregas entregas[2];
  for (int i = 0; i < 2; ++i) {
    tuneis[i] = discar(srv, linha, Modo::Fluxo);
    ASSERT_TRUE(tuneis[i].c && tuneis[i].lado) << i;
    entregas[i].ligar(*tuneis[i].c, linha);
  }
#ifdef __linux__
  EXPECT_EQ(fiosDoProcesso(), fiosAntes) << "as conexoes ganharam fios";
#endif

  for (int i = 0; i < 2; ++i)
    tuneis[i].lado->escrever("tunel-" + std::to_string(i), true);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(entregas[i].esperar("tunel-" + std::to_string(i))) << i;
    ASSERT_FALSE(enviar(*tuneis[i].c, "volta-" + std::to_string(i), true)) << i;
    EXPECT_EQ(tuneis[i].lado->ler(), "volta-" + std::to_string(i)) << i;
  }

  // Com a linha ocupada, a sessão de controle não lê: é ela que lê o socket dele.
  Sinal solta;
  boost::asio::post(linha.contexto(), [&] { solta.esperar(5s); });
  controle.lado->escrever("controle");
  auto m = controle.c->Ler({}, 200ms);
  EXPECT_FALSE(m) << "a sessao de controle leu com a linha ocupada";
  solta.disparar();
  m = controle.c->Ler({}, 5s);
  ASSERT_TRUE(m) << m.erro().texto();
  EXPECT_EQ(m->dados, "controle");
  ASSERT_FALSE(enviar(*controle.c, "ola", false));
  EXPECT_EQ(controle.lado->ler(), "ola");

  controle.c->Parar();
  for (int i = 0; i < 2; ++i) {
    tuneis[i].c->Parar();
    std::lock_guard t(entregas[i].mu);
    EXPECT_EQ(entregas[i].quedas, 1) << i;
    EXPECT_FALSE(entregas[i].foraDaLinha) << i;
  }
#ifdef __linux__
  EXPECT_EQ(fiosDoProcesso(), fiosAntes);
#endif
}

// Só a linha cifra e manda: o que vem de fora entra na fila dela, e o que a linha manda depois
// não passa à frente (com a linha ocupada, a mensagem de fora espera; a da linha, chamada depois,
// sai depois). O fechamento de fora também entra na ordem.
TEST(ClienteWSNaLinha, EnviosDeForaEDaLinhaSaemNaOrdemDasChamadas) {
  teste::ServidorRoteiro srv;
  LinhaES linha;
  auto d = discar(srv, linha, Modo::Mensagens);
  ASSERT_TRUE(d.c && d.lado);
  Sinal ocupada, solta, deFora;
  boost::asio::post(linha.contexto(), [&] {
    ocupada.disparar();
    solta.esperar(5s);
    deFora.esperar(5s); // a de fora já voltou de Enviar
    EXPECT_FALSE(enviar(*d.c, "2 da linha", false));
  });
  ASSERT_TRUE(ocupada.esperar(5s));
  std::thread fora([&] {
    EXPECT_FALSE(enviar(*d.c, "1 de fora", false));
    deFora.disparar();
  });
  solta.disparar();
  fora.join();
  EXPECT_EQ(d.lado->ler(), "1 de fora");
  EXPECT_EQ(d.lado->ler(), "2 da linha");
  d.c->Fechar(1000, "fim", 2s);
  EXPECT_EQ(d.lado->codigoRecebido(), 1000);
  d.c->Parar();
}

// Parar de outra tarefa, com a linha no meio de entregas (o servidor manda sem parar): a queda
// vem uma vez antes de Parar voltar, e nada depois.
TEST(ClienteWSNaLinha, PararDeOutraTarefaVoltaSemChamadaDepois) {
  teste::ServidorRoteiro srv;
  LinhaES linha;
  auto [c, lado] = discar(srv, linha, Modo::Fluxo);
  ASSERT_TRUE(c && lado);
  std::atomic<bool> parou{false}, depois{false};
  std::atomic<int> entregas{0}, quedas{0};
  c->Entregar(
      [&](std::span<const std::uint8_t>) {
        ++entregas;
        std::this_thread::sleep_for(2ms); // Parar chega com a linha aqui dentro
        if (parou)
          depois = true;
      },
      [&](const Erro &) {
        ++quedas;
        if (parou)
          depois = true;
      });
  std::atomic<bool> chega{false};
  std::thread servidor([&, lado = lado] {
    while (!chega)
      lado->escrever(std::string(512, 'x'), true);
  });
  for (int i = 0; i < 500 && entregas < 20; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_GE(entregas.load(), 20);
  c->Parar();
  parou = true;
  EXPECT_EQ(quedas.load(), 1) << "a queda nao veio antes de Parar voltar";
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(depois) << "uma chamada depois de Parar";
  chega = true;
  servidor.join();
}

// O que chegou antes de Entregar e ainda espera a linha não é entregue depois de FecharJa.
TEST(ClienteWSNaLinha, NadaEntregueDepoisDeFecharJa) {
  teste::ServidorRoteiro srv;
  LinhaES linha;
  auto [c, lado] = discar(srv, linha, Modo::Fluxo);
  ASSERT_TRUE(c && lado);
  lado->escrever("antes", true);
  std::uint8_t buf[5];
  auto n = c->LerBytes(std::span(buf, 1), 5s); // chegou: o resto fica para a entrega
  ASSERT_TRUE(n) << n.erro().texto();
  Sinal solta;
  boost::asio::post(linha.contexto(), [&] { solta.esperar(5s); });
  Entregas e;
  e.ligar(*c, linha); // a entrega do que chegou espera a linha
  c->FecharJa();
  solta.disparar();
  c->Parar();
  std::lock_guard t(e.mu);
  EXPECT_EQ(e.recebido, "") << "entregue depois de FecharJa";
  EXPECT_EQ(e.quedas, 1);
}

// Uma linha que termina no meio de uma discagem (servidor que aceita e nunca responde) a
// desfaz na hora, sem segurar a linha; numa linha terminada, a discagem nem começa.
TEST(ClienteWSNaLinha, LinhaTerminadaDesisteDaDiscagemNaHora) {
  boost::asio::io_context semUso;
  boost::asio::ip::tcp::acceptor mudo(
      semUso, {boost::asio::ip::make_address("127.0.0.1"), 0}); // escuta, nunca aceita
  const std::string url = "ws://127.0.0.1:" + std::to_string(mudo.local_endpoint().port()) + "/ws";
  const ClienteHTTP semFixar(0s, "");
  {
    LinhaES linha;
    std::atomic<bool> aTempo{false};
    std::thread terminar([&] {
      std::this_thread::sleep_for(200ms);
      aTempo = linha.terminar(5s);
    });
    auto inicio = std::chrono::steady_clock::now();
    auto c = ClienteWS::Discar(linha, semFixar, url, 10s, Modo::Mensagens, Limite);
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
    terminar.join();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.erro().texto(), "programa terminando");
    EXPECT_TRUE(aTempo) << "a discagem segurou a linha";
  }
  LinhaES linha;
  linha.terminar(1s);
  auto inicio = std::chrono::steady_clock::now();
  auto c = ClienteWS::Discar(linha, semFixar, url, 10s, Modo::Fluxo, Limite);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 500ms);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.erro().texto(), "programa terminando");
}

} // namespace

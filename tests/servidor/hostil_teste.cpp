// Entradas hostis em cada ponto de entrada: recusa clara e o servidor continua de pé.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "apoio.hpp"
#include "websocket/quadro.hpp"

namespace tavrel::teste {
namespace {

const std::size_t OitoMiB = 8 * 1024 * 1024;

TEST(Hostil, SessaoDeControleETuneis) {
  ServidorTeste s;
  auto c = Cenario::montar(s);

  // Primeira mensagem que não é "ola", JSON quebrado, binário: recusa e fecha.
  for (std::string lixo : {std::string("{\"tipo\":\"conectar\"}"), std::string("{nao json"),
                           std::string("[1,2]"), std::string("{\"tipo\":\"ola\",\"ola\":5}")}) {
    ClienteWS ws(s.porta(), false, "/ws");
    ws.enviarTexto(lixo);
    auto r = ws.receber();
    ASSERT_TRUE(r) << lixo;
    EXPECT_EQ(r->Tipo, "erro");
    EXPECT_TRUE(ws.fechamento());
  }
  {
    // Uma mensagem acima de 8 MiB fecha a conexão (1009) sem derrubar o servidor.
    ClienteWS ws(s.porta(), false, "/ws");
    ws.enviarTexto(std::string(OitoMiB + 1, ' '));
    EXPECT_TRUE(ws.fechamento(10s).has_value());
  }
  // Depois do "ola": tipo desconhecido recebe "erro" e a sessão segue.
  Mensagem x;
  x.Tipo = "formatar_disco";
  c.tec.ws->enviar(x);
  auto e = c.tec.ws->esperar("erro");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Codigo, "tipo_desconhecido");
  // Pedidos para nós, aparelhos ou sessões de outros: nada acontece além de avisos.
  Mensagem m;
  m.Tipo = "conectar";
  m.No = "nao-existe";
  m.Dispositivo = "x";
  c.tec.ws->enviar(m);
  EXPECT_TRUE(c.tec.ws->esperar("aviso"));
  Mensagem parar;
  parar.Tipo = "desconectar";
  parar.Sessao = std::string(32, 'a');
  c.cli.ws->enviar(parar);
  // Um cliente não pode pedir aparelhos.
  m.No = c.cli.id;
  m.Dispositivo = c.aparelho;
  c.cli.ws->enviar(m);
  EXPECT_FALSE(c.cli.ws->esperar("compartilhar", 500ms));
  // Lista de dispositivos absurda: recusada com aviso.
  Mensagem lista;
  lista.Tipo = "dispositivos";
  lista.Dispositivos.resize(300);
  for (auto &d : lista.Dispositivos)
    d.ID = "x";
  c.cli.ws->enviar(lista);
  EXPECT_TRUE(c.cli.ws->esperar("aviso"));
  // JSON quebrado depois do "ola": 1007.
  c.cli.ws->enviarTexto("{\"tipo\":");
  EXPECT_EQ(c.cli.ws->fechamento(), 1007);
  c.cli = Agente::abrir(s, "cliente", c.cli.id, "Caixa", c.cli.resposta->Token);
  ASSERT_TRUE(c.cli.aceito());

  // URLs de túnel ruins: 400 antes do upgrade; sessão desconhecida: 404.
  const std::string ok = std::string(32, 'a');
  for (const std::string &alvo : std::vector<std::string>{
           "/tunel", "/tunel?sessao=" + ok, "/tunel?sessao=xyz&canal=1&lado=dono",
           "/tunel?sessao=" + ok + "&canal=0&lado=dono",
           "/tunel?sessao=" + ok + "&canal=1&lado=outro",
           "/tunel?sessao=" + ok + "&canal=1&lado=dono&canal=2",
           "/tunel?sessao=%2e%2e%2f&canal=1&lado=dono"}) {
    ClienteWS t(s.porta(), false, alvo);
    EXPECT_FALSE(t.conectado()) << alvo;
    EXPECT_EQ(t.status(), 400) << alvo;
  }
  ClienteWS desconhecida(s.porta(), false, "/tunel?sessao=" + ok + "&canal=1&lado=dono");
  EXPECT_EQ(desconhecida.status(), 404);
  ClienteWS outroCaminho(s.porta(), false, "/qualquer");
  EXPECT_EQ(outroCaminho.status(), 404);

  // Túnel: mensagem acima de 8 MiB fecha os dois lados.
  auto sessao = c.conectar();
  ClienteWS tec(s.porta(), false, c.urlTunel(sessao, 1, "tecnico"));
  ClienteWS dono(s.porta(), false, c.urlTunel(sessao, 1, "dono"));
  ASSERT_TRUE(tec.conectado() && dono.conectado());
  dono.enviarBinario("ok");
  EXPECT_EQ(tec.receberBinario(), "ok");
  tec.enviarBinario(std::string(OitoMiB + 1, 'x'));
  // O servidor recusa já no cabeçalho do quadro; o prazo largo é para os sanitizadores.
  EXPECT_TRUE(dono.fechamento(90s));
  EXPECT_TRUE(s.vivo());
  EXPECT_TRUE(Agente::abrir(s, "tecnico", idNo(), "PC", c.conta.token).aceito());
}

// Um lado de túnel que manda pings sem nunca ler os pongs: o servidor para de ler dele quando
// os pongs se acumulam, em vez de guardar tudo; quem manda acaba bloqueado pelo TCP.
TEST(Hostil, PingsSemLerOsPongsNaoAcumulamNoServidor) {
  ServidorTeste s;
  auto c = Cenario::montar(s);
  auto sessao = c.conectar();
  ClienteWS tec(s.porta(), false, c.urlTunel(sessao, 1, "tecnico"));
  ASSERT_TRUE(tec.conectado());
  ASSERT_TRUE(c.cli.ws->esperar("tunel"));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Buffers pequenos deste lado: o que pode ficar no caminho é quase só o do servidor.
  int pequeno = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &pequeno, sizeof pequeno);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &pequeno, sizeof pequeno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(s.porta()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  const std::string pedido =
      "GET " + c.urlTunel(sessao, 1, "dono") +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_EQ(::send(fd, pedido.data(), pedido.size(), 0), static_cast<ssize_t>(pedido.size()));
  std::string resposta;
  char b[512];
  while (resposta.find("\r\n\r\n") == std::string::npos) {
    auto n = ::recv(fd, b, sizeof b, 0);
    ASSERT_GT(n, 0);
    resposta.append(b, static_cast<std::size_t>(n));
  }
  ASSERT_NE(resposta.find(" 101 "), std::string::npos) << resposta;

  // Pings de 125 bytes em lotes, sem ler nada, até o envio ficar parado por um segundo.
  std::string lote;
  const std::string carga(125, 'p');
  const std::span<const std::uint8_t> partes[] = {
      std::span(reinterpret_cast<const std::uint8_t *>(carga.data()), carga.size())};
  while (lote.size() < 64 * 1024)
    websocket::Montar(lote, websocket::Ping, partes, websocket::Mascara{1, 2, 3, 4});
  std::size_t enviado = 0;
  auto parado = std::chrono::steady_clock::now();
  const std::size_t Teto = 512u << 20;
  while (enviado < Teto && std::chrono::steady_clock::now() - parado < 1s) {
    auto n = ::send(fd, lote.data(), lote.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      // Os quadros podem ficar pela metade: o resto do lote segue no próximo envio.
      enviado += static_cast<std::size_t>(n);
      std::rotate(lote.begin(), lote.begin() + n, lote.end());
      parado = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  // O que passou cabe nos buffers do TCP do servidor (aqui até 32 MiB de recepção, que o
  // kernel chega a dobrar com a máquina carregada, e 4 MiB de envio) e na fila limitada dele;
  // sem limite, chegaria ao teto.
  EXPECT_LT(enviado, 160u << 20);
  ::close(fd);
  EXPECT_TRUE(tec.fechamento());
  EXPECT_TRUE(s.vivo());
}

TEST(Hostil, API) {
  ServidorTeste s;
  auto conta = s.criarConta("a@b.c");
  auto post = [&](const std::string &alvo, const std::string &corpo,
                  std::vector<std::pair<std::string, std::string>> h = {}) {
    return pedirHTTP(s.porta(), false, "POST", alvo, h, corpo);
  };
  EXPECT_EQ(post("/api/entrar", std::string(64 * 1024 + 1, '{')).status, 413);
  EXPECT_EQ(post("/api/entrar", "{\"email\":").status, 400);
  EXPECT_EQ(post("/api/entrar", "{\"email\":5}").status, 400);
  EXPECT_EQ(pedirHTTP(s.porta(), false, "GET", "/api/entrar").status, 405);
  EXPECT_EQ(pedirHTTP(s.porta(), false, "GET", "/nada").status, 404);
  EXPECT_EQ(post("/api/sair", "").status, 401);
  EXPECT_EQ(post("/api/sair", "", {{"Authorization", "Bearer " + std::string(64, 'f')}}).status,
            401);
  EXPECT_EQ(
      post("/api/cadastrar", R"({"email":"x@y.z","senha":"12345678","chave_cadastro":"k"})").status,
      403); // cadastro desligado sem a chave configurada
  EXPECT_EQ(
      pedirHTTP(s.porta(), false, "GET", "/x", {{"X-Grande", std::string(20 * 1024, 'a')}}).status,
      400);

  // Diagnóstico: credencial e nó conferidos, limite de tamanho, gravado no disco.
  auto diag = [&](const std::string &cred, const std::string &no, const std::string &corpo) {
    return post("/api/diagnostico", corpo,
                {{"Authorization", "Bearer " + cred}, {"X-No", no}, {"Content-Type", "text/plain"}})
        .status;
  };
  const std::string no = idNo();
  EXPECT_EQ(diag(conta.token, "../../etc", "x"), 400);
  EXPECT_EQ(diag("errada", no, "x"), 401);
  EXPECT_EQ(diag(conta.token, no, std::string((1 << 20) + 1, 'x')), 413);
  EXPECT_EQ(diag(conta.token, no, "relatorio de teste"), 204);
  EXPECT_EQ(diag(conta.codigo, no, "pelo codigo"), 204);
  int arquivos = 0;
  for (auto &e : std::filesystem::recursive_directory_iterator(s.pasta() + "/diagnosticos"))
    if (e.is_regular_file())
      ++arquivos;
  EXPECT_EQ(arquivos, 2);

  // Atualização sem pasta configurada: 404.
  EXPECT_EQ(pedirHTTP(s.porta(), false, "GET", "/atualizacao/manifesto").status, 404);
  EXPECT_TRUE(s.vivo());
  EXPECT_EQ(post("/api/entrar", R"({"email":"a@b.c","senha":"senha-de-teste"})").status, 200);
}

TEST(Hostil, ArquivosDeAtualizacaoSoDaPasta) {
  char modelo[] = "/tmp/tavrel-atualizacoes-XXXXXX";
  std::string pasta = mkdtemp(modelo);
  std::ofstream(pasta + "/manifesto") << R"({"conteudo":"{}","assinatura":""})";
  std::string grande = aleatorio(3 * 1024 * 1024);
  std::ofstream(pasta + "/tavrel-0.2.0.exe", std::ios::binary) << grande;
  std::ofstream(pasta + "/.oculto") << "segredo";
  {
    ServidorTeste s({"--atualizacoes", pasta});
    auto get = [&](const std::string &alvo) { return pedirHTTP(s.porta(), false, "GET", alvo); };
    auto m = get("/atualizacao/manifesto");
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.corpo, R"({"conteudo":"{}","assinatura":""})");
    auto f = get("/atualizacao/tavrel-0.2.0.exe");
    EXPECT_EQ(f.status, 200);
    EXPECT_TRUE(f.corpo == grande);
    for (auto alvo : {"/atualizacao/.oculto", "/atualizacao/../banco.db", "/atualizacao/%2e%2e",
                      "/atualizacao/", "/atualizacao/nao-existe"})
      EXPECT_EQ(get(alvo).status, 404) << alvo;
  }
  std::filesystem::remove_all(pasta);
}

} // namespace
} // namespace tavrel::teste

// A ponte da página com clientes HTTP e WebSocket de verdade (Beast) no loopback.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cliente.hpp"
#include "janela/ponte.hpp"

namespace tavrel::janela {
namespace {

using namespace teste;

// Exercises the bridge from outside, over real sockets. The fixture opens a new Ponte for each of
// its tests, with small assets and operations that succeed, throw, stall or return bad JSON. Tests
// then send single HTTP requests with pedir or connect a Pagina, which calls operations and reads
// replies and events over a WebSocket. Access rules and text handling are checked with tables of
// cases; the rest covers concurrency, event order, malformed input, held calls and shutdown.
const char *Indice = "<!doctype html><html><head><title>x</title></head><body>\n"
                     "<script src=\"app.js\"></script></body></html>";

// GoogleTest builds a new object per test, so the token, port and list of opened addresses are not
// shared between tests.
class PonteTeste : public ::testing::Test {
protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so tests can use ponte without
  // checking it.
  void SetUp() override {
    OpcoesPonte op;
    op.Titulo = "Título ç";
    op.Arquivos = {{"index.html", "text/html; charset=utf-8", Indice},
                   {"app.js", "text/javascript; charset=utf-8", "1;"},
                   {"style.css", "text/css; charset=utf-8", "body{}"}};
    op.Operacoes["Somar"] = [](const std::string &a) {
      auto v = json::parse(a);
      return json(v.at(0).get<int>() + v.at(1).get<int>()).dump();
    };
    // Returns the argument text untouched, so the reply value is the whole argument array and not
    // its first item.
    op.Operacoes["Eco"] = [](const std::string &a) { return a; };
    op.Operacoes["Nada"] = [](const std::string &) { return std::string("null"); };
    op.Operacoes["Falhar"] = [](const std::string &) -> std::string {
      throw std::runtime_error("sem agente");
    };
    // Not valid JSON, to show that the bridge checks what an operation returns before passing it
    // to the page.
    op.Operacoes["Torto"] = [](const std::string &) { return std::string("{nao e json"); };
    // 1.5 s is what the timing tests count on: a quick call must answer in under 1 s meanwhile,
    // and closing must wait at least 1 s for this one.
    op.Operacoes["Dormir"] = [](const std::string &) {
      std::this_thread::sleep_for(1500ms);
      return std::string("\"acordei\"");
    };
    // Records the address and opens nothing. The callback may run on a thread of the bridge, hence
    // the lock; the empty Erro means success.
    op.AbrirURL = [this](const std::string &u) {
      std::lock_guard t(mu);
      abertos.push_back(u);
      return Erro();
    };
    auto p = Ponte::Abrir(std::move(op));
    ASSERT_TRUE(p) << p.erro().texto();
    ponte = std::move(*p);
    porta = ponte->Porta();
    // Host and Origin exactly as a browser sends them for this page. The access tests vary these
    // two values.
    host = "127.0.0.1:" + std::to_string(porta);
    origem = "http://" + host;
  }

  // With an empty argument this gives "/TOKEN/", the root of the page.
  std::string alvo(const std::string &resto) { return "/" + ponte->Token() + "/" + resto; }

  std::unique_ptr<Ponte> ponte;
  int porta = 0;
  std::string host, origem;
  std::mutex mu;
  std::vector<std::string> abertos;
};

// 32 hexadecimal digits of 4 bits each make the 128 bits.
TEST_F(PonteTeste, EnderecoTokenAleatorioDe128Bits) {
  EXPECT_EQ(ponte->Token().size(), 32u);
  EXPECT_EQ(ponte->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ponte->Endereco(), origem + "/" + ponte->Token() + "/");
  // Default options are enough to open a bridge. Both are listening at the same time, so their
  // ports must differ.
  auto outra = Ponte::Abrir({});
  ASSERT_TRUE(outra);
  EXPECT_NE((*outra)->Token(), ponte->Token());
  EXPECT_NE((*outra)->Porta(), ponte->Porta());
}

TEST_F(PonteTeste, SoAPaginaDoProprioProgramaEntra) {
  std::string t = ponte->Token();
  std::string trocado = t;
  // Changes only the last digit, and always to a different one: '0' becomes '1', anything else
  // becomes '0'. The result still has the right length and alphabet, so only a comparison of the
  // full token can refuse it.
  trocado[31] = trocado[31] == '0' ? '1' : '0';
  std::string p = std::to_string(porta);
  struct Caso {
    const char *nome;
    std::string alvo, host, origem;
    bool upgrade;
    int status;
  };
  // The refused rows take an acceptable request and spoil one part of it, so a failure names the
  // check that gave way. A plain GET passes without Origin, but a WebSocket must carry the page's
  // own.
  const Caso casos[] = {
      {"a pagina", "/" + t + "/index.html", host, "", false, 200},
      {"a pagina com a propria Origin", "/" + t + "/app.js", host, origem, false, 200},
      {"o WebSocket da pagina", "/" + t + "/__ws", host, origem, true, 101},
      {"sem token", "/index.html", host, "", false, 403},
      {"raiz", "/", host, "", false, 403},
      {"token errado", "/" + trocado + "/index.html", host, "", false, 403},
      {"token pela metade", "/" + t.substr(0, 16) + "/index.html", host, "", false, 403},
      {"token com sobra", "/" + t + "0/index.html", host, "", false, 403},
      {"token na consulta", "/index.html?" + t, host, "", false, 403},
      {"Host localhost", "/" + t + "/index.html", "localhost:" + p, "", false, 403},
      {"Host de fora", "/" + t + "/index.html", "evil.example:" + p, "", false, 403},
      {"Host sem porta", "/" + t + "/index.html", "127.0.0.1", "", false, 403},
      {"sem Host", "/" + t + "/index.html", "", "", false, 403},
      {"Origin de fora", "/" + t + "/index.html", host, "http://evil.example", false, 403},
      {"Origin localhost", "/" + t + "/index.html", host, "http://localhost:" + p, false, 403},
      {"WebSocket sem Origin", "/" + t + "/__ws", host, "", true, 403},
      {"WebSocket com Origin de fora", "/" + t + "/__ws", host, "http://evil.example", true, 403},
      {"WebSocket com Origin nula", "/" + t + "/__ws", host, "null", true, 403},
      {"WebSocket sem token", "/__ws", host, origem, true, 403},
      {"WebSocket com token errado", "/" + trocado + "/__ws", host, origem, true, 403},
      {"WebSocket com Host de fora", "/" + t + "/__ws", "evil.example:" + p, origem, true, 403},
  };
  for (const auto &c : casos) {
    auto r = pedir(porta, http::verb::get, c.alvo, c.host, c.origem, c.upgrade);
    EXPECT_EQ(r.status, c.status) << c.nome;
  }
}

TEST_F(PonteTeste, ServeAPaginaComORuntimeAntesDosScripts) {
  auto r = pedir(porta, http::verb::get, alvo("index.html"), host);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.cabecalhos[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(r.cabecalhos["Referrer-Policy"], "no-referrer");
  // Scripts run in document order, so the runtime tag has to come before app.js for App and
  // runtime to exist when the page's code starts.
  auto runtime = r.corpo.find("<script src=\"__tavrel.js\"></script>");
  auto proprio = r.corpo.find("<script src=\"app.js\">");
  ASSERT_NE(runtime, std::string::npos) << r.corpo;
  EXPECT_LT(runtime, proprio);

  EXPECT_EQ(pedir(porta, http::verb::get, alvo(""), host).corpo, r.corpo);
  auto js = pedir(porta, http::verb::get, alvo("__tavrel.js"), host);
  ASSERT_EQ(js.status, 200);
  EXPECT_EQ(js.cabecalhos[http::field::content_type], "text/javascript; charset=utf-8");
  // The served script carries the token and the operation names, which is how the page learns what
  // it can call.
  EXPECT_NE(js.corpo.find(ponte->Token()), std::string::npos);
  EXPECT_NE(js.corpo.find("\"Somar\""), std::string::npos);
  EXPECT_EQ(pedir(porta, http::verb::get, alvo("style.css"), host).corpo, "body{}");
  EXPECT_EQ(pedir(porta, http::verb::get, alvo("nada.js"), host).status, 404);
  EXPECT_EQ(pedir(porta, http::verb::get, alvo("../index.html"), host).status, 404);
  EXPECT_EQ(pedir(porta, http::verb::post, alvo("index.html"), host).status, 405);
  // Without the final slash, the browser would resolve "app.js" against "/" and lose the token, so
  // this address redirects to the one with the slash.
  auto sem = pedir(porta, http::verb::get, "/" + ponte->Token(), host);
  EXPECT_EQ(sem.status, 302);
  EXPECT_EQ(sem.cabecalhos[http::field::location], "/" + ponte->Token() + "/");
}

TEST(Injecao, RuntimeAntesDoPrimeiroScript) {
  const std::string tag = "<script src=\"r.js\"></script>";
  struct Caso {
    const char *html, *esperado;
  };
  // The cases follow the order of preference: before the first script tag in either letter case,
  // else before the closing body tag, else at the end of the text.
  const Caso casos[] = {
      {"<head></head><body><script src=a.js></script></body>",
       "<head></head><body><script src=\"r.js\"></script>\n<script src=a.js></script></body>"},
      {"<HEAD><SCRIPT>1</SCRIPT></HEAD>",
       "<HEAD><script src=\"r.js\"></script>\n<SCRIPT>1</SCRIPT></HEAD>"},
      {"<body>oi</body>", "<body>oi<script src=\"r.js\"></script>\n</body>"},
      {"oi", "oi<script src=\"r.js\"></script>\n"},
  };
  for (const auto &c : casos)
    EXPECT_EQ(injetarRuntime(c.html, tag), c.esperado) << c.html;
}

TEST(AbrirURL, SoHttps) {
  struct Caso {
    const char *url;
    bool aceita;
  };
  // The scheme may be in capitals, but it must be the very start of the text and something must
  // follow it. Spaces, line breaks and backslashes are refused even after a good prefix.
  const Caso casos[] = {
      {"https://exemplo.com.br/suporte", true},
      {"HTTPS://exemplo.com.br/#planos", true},
      {"http://exemplo.com.br", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https://a b", false},
      {"https://a\n--flag", false},
      {" https://exemplo.com.br", false},
      {"-https://exemplo.com.br", false},
      {"https://a\\b", false},
  };
  for (const auto &c : casos)
    EXPECT_EQ(urlAceita(c.url), c.aceita) << c.url;
}

TEST_F(PonteTeste, ChamadasVoltamComOResultadoOuUmErroClaro) {
  Pagina pg(porta, ponte->Token());
  EXPECT_EQ(pg.titulo, "Título ç");
  struct Caso {
    const char *op;
    json args;
    bool ok;
    json esperado; // valor, ou o texto do erro
  };
  // nlohmann reads a braced list as an array, unless every item is a pair that starts with a
  // string, which makes it an object. So {2, 3} is [2,3] and {{"a", 1}} is {"a":1}.
  const Caso casos[] = {
      {"Somar", {2, 3}, true, 5},
      {"Eco", {"ç", nullptr, json::object({{"a", 1}})}, true, {"ç", nullptr, {{"a", 1}}}},
      {"Nada", json::array(), true, nullptr},
      {"Sumir", json::array(), false, "Operação desconhecida: Sumir."},
      {"Falhar", json::array(), false, "A operação Falhar falhou: sem agente"},
      {"Torto", json::array(), false, "A operação Torto devolveu uma resposta inválida."},
      {"Somar", {"a"}, false, "A operação Somar falhou: "}, // prefixo: o resto é do nlohmann
  };
  // All cases share one connection, so the rows after a failed call also show that the failure
  // left it working.
  for (const auto &c : casos) {
    auto r = pg.resposta(pg.chamar(c.op, c.args));
    ASSERT_EQ(r["ok"], c.ok) << c.op << " " << r.dump();
    if (c.ok) {
      EXPECT_EQ(r["valor"], c.esperado) << c.op;
    } else {
      // rfind(text, 0) == 0 means "starts with". Expected errors are compared as prefixes because
      // the last row ends with text from the library.
      EXPECT_EQ(r["erro"].get<std::string>().rfind(c.esperado.get<std::string>(), 0), 0u)
          << c.op << ": " << r["erro"];
    }
  }
}

TEST_F(PonteTeste, UmaChamadaLentaNaoSeguraAsOutras) {
  Pagina pg(porta, ponte->Token());
  auto inicio = std::chrono::steady_clock::now();
  int lenta = pg.chamar("Dormir");
  int rapida = pg.chamar("Somar", {1, 1});
  auto m = pg.ler();
  ASSERT_TRUE(m);
  // The second call must answer first, so replies are matched by id and not by sending order. The
  // 1000 ms limit is below Dormir's 1500 ms, so a queue behind it would fail.
  EXPECT_EQ((*m)["id"], rapida);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1000ms);
  m = pg.ler();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["id"], lenta);
  EXPECT_EQ((*m)["valor"], "acordei");
}

TEST_F(PonteTeste, EventosChegamEmOrdemATodasAsPaginas) {
  // Sem página conectada o evento some: ninguém recebe depois.
  ponte->Emitir("estado", "{\"perdido\":true}");
  Pagina a(porta, ponte->Token()), b(porta, ponte->Token());
  constexpr int N = 2000;
  // Emitting from a second thread while this one also calls Emitir puts concurrent callers on the
  // bridge.
  std::thread emissor([&] {
    for (int i = 0; i < N; ++i)
      ponte->Emitir("tique", std::to_string(i));
  });
  ponte->Emitir("x", "{nao e json"); // descartado, não derruba nada
  // Page a is read to the end before b is touched, so b's events have to wait for a slow reader
  // without being lost or reordered.
  for (Pagina *p : {&a, &b}) {
    int esperado = 0;
    while (esperado < N) {
      auto m = p->ler();
      ASSERT_TRUE(m) << esperado;
      ASSERT_EQ((*m)["tipo"], "evento");
      // Also proves that neither "estado" nor "x" was delivered, since any other name fails here.
      ASSERT_EQ((*m)["nome"], "tique") << m->dump();
      ASSERT_EQ((*m)["dados"], esperado);
      ++esperado;
    }
  }
  emissor.join();
  // Pages already connected get the new title as a message; one that connects later gets it as its
  // starting title.
  ponte->DefinirTitulo("Tavrel - Técnico");
  for (Pagina *p : {&a, &b}) {
    auto m = p->ler();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (json{{"tipo", "titulo"}, {"texto", "Tavrel - Técnico"}}));
  }
  EXPECT_EQ(Pagina(porta, ponte->Token()).titulo, "Tavrel - Técnico");
}

TEST_F(PonteTeste, AbrirURLSoComHttps) {
  Pagina pg(porta, ponte->Token());
  pg.enviar(json{{"tipo", "abrir"}, {"id", 1}, {"url", "https://exemplo.com.br/x"}}.dump());
  EXPECT_EQ(pg.resposta(1)["ok"], true);
  pg.enviar(json{{"tipo", "abrir"}, {"id", 2}, {"url", "file:///etc/passwd"}}.dump());
  auto r = pg.resposta(2);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["erro"], "Endereço recusado: só endereços https são abertos.");
  std::lock_guard t(mu);
  // Exactly one entry: the refused address never reached the callback.
  EXPECT_EQ(abertos, std::vector<std::string>{"https://exemplo.com.br/x"});
}

TEST_F(PonteTeste, LixoNaoDerrubaAPonte) {
  Pagina pg(porta, ponte->Token());
  for (const char *lixo : {"{{{", "[]", "42", "{\"id\":\"1\"}", "{\"tipo\":\"chamar\"}",
                           "{\"id\":7,\"tipo\":\"chamar\",\"op\":1}",
                           "{\"id\":8,\"tipo\":\"chamar\",\"op\":\"Somar\",\"args\":{}}",
                           "{\"id\":9,\"tipo\":\"outro\"}"})
    pg.enviar(lixo);
  pg.enviarBinario("\x01\x02");
  // As malformadas com id recebem um erro; a conexão segue viva.
  for (int id : {7, 8, 9})
    EXPECT_EQ(pg.resposta(id)["ok"], false) << id;
  EXPECT_EQ(pg.resposta(pg.chamar("Somar", {20, 22}))["valor"], 42);

  // Texto que não é UTF-8 ou uma mensagem grande demais derrubam só aquela página (o
  // runtime reconecta).
  for (std::string ruim : {std::string("\xff\xfe"), std::string(2 * 1024 * 1024, 'a')}) {
    Pagina outra(porta, ponte->Token());
    outra.enviar(ruim);
    EXPECT_FALSE(outra.ler(3s));
  }
  // HTTP malformado recebe 400; cabeçalhos enormes também.
  {
    // A bare socket, to send bytes that don't form a valid request line.
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(porta)));
    asio::write(s, asio::buffer(std::string("GARBAGE \x01\x02 HTTP/9\r\n\r\n")));
    std::string resp(64, '\0');
    boost::system::error_code ec;
    auto n = s.read_some(asio::buffer(resp), ec);
    EXPECT_EQ(resp.substr(0, n).rfind("HTTP/1.1 400", 0), 0u) << resp;
  }
  auto r = pedir(porta, http::verb::get, alvo("index.html") + "?" + std::string(20000, 'x'), host);
  EXPECT_EQ(r.status, 400);
  // The first page has stayed connected through all of this, and must still get its answers.
  EXPECT_EQ(pg.resposta(pg.chamar("Somar", {1, 2}))["valor"], 3);
  EXPECT_EQ(pedir(porta, http::verb::get, alvo("index.html"), host).status, 200);
}

TEST(PontePresa, ChamadasEsperamLiberar) {
  // Declared before the bridge, so they outlive it: the operation holds references to both.
  std::atomic<int> rodaram = 0;
  std::atomic<bool> liberada = false;
  OpcoesPonte op;
  op.Presa = true;
  op.Operacoes["Ver"] = [&](const std::string &) {
    ++rodaram;
    return json(liberada.load()).dump();
  };
  auto p = Ponte::Abrir(std::move(op));
  ASSERT_TRUE(p);
  Pagina pg((*p)->Porta(), (*p)->Token());
  int a = pg.chamar("Ver"), b = pg.chamar("Ver");
  // Gives both calls time to reach the bridge, so a count of zero means they were held and not
  // merely late.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rodaram, 0);
  // Set before Liberar, so a call that answers true can only have run after the release.
  liberada = true;
  (*p)->Liberar();
  EXPECT_EQ(pg.resposta(a)["valor"], true);
  EXPECT_EQ(pg.resposta(b)["valor"], true);
  // Nenhuma chamada ficou contada como em andamento: fechar não espera nada.
  auto inicio = std::chrono::steady_clock::now();
  // Resets the unique_ptr inside the result, which destroys the bridge here and lets the time be
  // measured.
  p->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 5s);
}

TEST_F(PonteTeste, FecharComChamadaEmAndamentoEsperaElaAcabar) {
  {
    Pagina pg(porta, ponte->Token());
    pg.chamar("Dormir");
    // Lets Dormir start before the notice, otherwise there might be no call in progress to wait
    // for. The page then disconnects at the end of the block while the operation keeps running.
    std::this_thread::sleep_for(100ms);
    ponte->AvisarFechamento();
    auto m = pg.ler();
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["tipo"], "fechado");
  }
  auto inicio = std::chrono::steady_clock::now();
  // About 100 ms of the 1500 have passed, so some 1400 remain. The 1000 ms minimum leaves slack
  // for a slow machine and still fails if the destructor returns without waiting.
  ponte.reset();
  // A operação em andamento termina antes de a ponte sumir (ela usa o que o App guarda).
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, 1000ms);
}

} // namespace
} // namespace tavrel::janela

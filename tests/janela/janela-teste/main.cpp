// janela-teste: a casca da janela com uma página de teste que se confere sozinha.
//
//   janela-teste [--navegador] [--id ID] [--titulo T] [--largura L] [--altura A]
//
// A página chama as operações, assina eventos e usa o runtime; no fim chama Relatar e o
// programa imprime "relato: {...}". Também imprime "iniciada", "aofechar" e "fim" quando
// AoIniciar, AoFechar e Executar voltam. Uma segunda instância com o mesmo id imprime
// "ja aberta" e sai com 0.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "comum/log.hpp"
#include "janela/janela.hpp"

using namespace tavrel;
using json = nlohmann::json;

namespace {

// Runs a window around a page that checks itself, with stdout as the channel to whoever started
// the program. main reads the options, takes the instance for the id, fills one options object
// with the three in-memory assets, the callbacks and the operations, and moves it into Executar.
// From then on the page drives: its script calls the operations one step after another, gathers
// the outcomes in one object and hands that to Relatar, which prints it. The operations that act
// on the window reach it through a pointer that AoIniciar sets.
const char *Indice = R"(<!doctype html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<title>Tavrel</title>
<link rel="stylesheet" href="style.css">
</head>
<body>
<h1>Janela de teste</h1>
<p id="relato">conferindo…</p>
<script src="app.js"></script>
</body>
</html>
)";

// Verde forte: a captura de tela acha a página pela cor.
const char *Estilo = "html, body { background: #1f8f4a; color: #ffffff; margin: 0; }\n"
                     "h1 { font: bold 28px sans-serif; padding: 24px; margin: 0; }\n"
                     "p { font: 16px sans-serif; padding: 0 24px; }\n";

// Each step awaits the one before, so a failure shows where the report stopped; anything thrown
// outside erroDe is sent as a report holding only "erro". The 800 ms Dormir starts before Somar,
// yet ordem should be ["rapida","lenta"], which holds only if calls run side by side. The "tique"
// listener is registered before Tiques is called, otherwise the first events could be missed. The
// title is read before Titulo changes it.
const char *Script = R"JS("use strict";
const relato = {};
function esperarRuntime() {
  return new Promise((pronto) => {
    const t = setInterval(() => {
      if (window.App && window.runtime) { clearInterval(t); pronto(); }
    }, 30);
  });
}
async function erroDe(p) {
  try { await p; return "resolveu"; } catch (e) { return e.message; }
}
async function conferir() {
  await esperarRuntime();
  relato.soma = await App.Somar(2, 3);
  relato.eco = await App.Eco({ a: [1, "ç"], b: null });
  relato.nada = await App.Nada();
  relato.falhar = await erroDe(App.Falhar());
  const ordem = [];
  await Promise.all([
    App.Dormir(800).then(() => ordem.push("lenta")),
    App.Somar(1, 1).then(() => ordem.push("rapida")),
  ]);
  relato.ordem = ordem;
  const tiques = [];
  await new Promise((pronto) => {
    runtime.on("tique", (n) => { tiques.push(n); if (tiques.length === 50) pronto(); });
    App.Tiques(50);
  });
  relato.tiques = tiques.every((n, i) => n === i) ? "em ordem" : tiques.join(",");
  relato.abrirJs = await erroDe(runtime.abrirURL("javascript:alert(1)"));
  relato.abrirHttps = await erroDe(runtime.abrirURL("https://exemplo.com.br/ajuda?x=1"));
  relato.copiar = await erroDe(runtime.copiar("ABC-123"));
  relato.tituloInicial = document.title;
  // Uma mensagem grande demais derruba a conexão: a chamada rejeita e o runtime reconecta.
  relato.queda = await erroDe(App.Eco("x".repeat(2 * 1024 * 1024)));
  relato.depoisDaQueda = await App.Somar(1, 2);
  await App.Tamanho(600, 720);
  await App.Titulo("Tavrel - Técnico 0.1.0");
  document.getElementById("relato").textContent = "ok";
  await App.Relatar(relato);
}
conferir().catch((e) => App.Relatar({ erro: String(e && e.message || e) }));
)JS";

// A pipe makes stdout fully buffered, so without the flush a parent waiting for a line would see
// it only when the buffer fills or the program exits.
void linha(const std::string &t) {
  std::printf("%s\n", t.c_str());
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  janela::Opcoes op;
  op.Titulo = "Janela de teste";
  std::string id = "janela-teste";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value by advancing the loop's own index, so the loop doesn't read it as
    // an option. With "--id x" at positions 1 and 2 it returns argv[2] and the loop goes on at 3.
    auto valor = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "falta o valor de %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--navegador")
      op.hospedeiro = janela::Hospedeiro::Navegador;
    else if (a == "--id")
      id = valor();
    else if (a == "--titulo")
      op.Titulo = valor();
    else if (a == "--largura")
      op.Largura = std::stoi(valor());
    else if (a == "--altura")
      op.Altura = std::stoi(valor());
    else {
      std::fprintf(stderr, "uso: janela-teste [--navegador] [--id ID] [--titulo T] [--largura L] "
                           "[--altura A]\n");
      return 2;
    }
  }

  // Held in main until it returns: the options carry only a raw pointer to it, and destroying it
  // would free the id while the window is still open.
  auto instancia = janela::TomarInstancia(id);
  if (!instancia) {
    linha("ja aberta");
    return 0;
  }
  op.instancia = instancia.get();
  op.Arquivos = {{"index.html", "text/html; charset=utf-8", Indice},
                 {"style.css", "text/css; charset=utf-8", Estilo},
                 {"app.js", "text/javascript; charset=utf-8", Script}};
  // Same colour as the page background in Estilo, #1f8f4a.
  op.Fundo = {0x1f, 0x8f, 0x4a, 255};

  // Null until AoIniciar runs. The lambdas capture the variable by reference, so they see the
  // later value, and those that use it depend on AoIniciar having run first.
  janela::Janela *ctx = nullptr;
  op.AoIniciar = [&](janela::Janela &j) {
    ctx = &j;
    linha("iniciada");
  };
  op.AoFechar = [&](janela::Janela &) {
    // Um App de verdade para o agente aqui: leva um tempo, e nada pode travar por isso.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    linha("aofechar");
  };
  // Arguments arrive as the text of a JSON array, so Somar(2, 3) is "[2,3]". Bad JSON, or a
  // missing item read with at(), throws out of the operation.
  auto args = [](const std::string &a) { return json::parse(a); };
  op.Operacoes["Somar"] = [&](const std::string &a) {
    auto v = args(a);
    return json(v.at(0).get<double>() + v.at(1).get<double>()).dump();
  };
  op.Operacoes["Eco"] = [&](const std::string &a) { return args(a).at(0).dump(); };
  op.Operacoes["Nada"] = [](const std::string &) { return std::string("null"); };
  op.Operacoes["Falhar"] = [](const std::string &) -> std::string {
    throw std::runtime_error("falha de proposito");
  };
  op.Operacoes["Dormir"] = [&](const std::string &a) {
    std::this_thread::sleep_for(std::chrono::milliseconds(args(a).at(0).get<int>()));
    return std::string("null");
  };
  // Emits 0 to n-1 before returning. The payload must be JSON text, which a plain decimal number
  // already is.
  op.Operacoes["Tiques"] = [&](const std::string &a) {
    int n = args(a).at(0).get<int>();
    for (int i = 0; i < n; ++i)
      ctx->Emitir("tique", std::to_string(i));
    return std::string("null");
  };
  op.Operacoes["Titulo"] = [&](const std::string &a) {
    ctx->DefinirTitulo(args(a).at(0).get<std::string>());
    return std::string("null");
  };
  op.Operacoes["Tamanho"] = [&](const std::string &a) {
    auto v = args(a);
    ctx->DefinirTamanho(v.at(0).get<int>(), v.at(1).get<int>());
    return std::string("null");
  };
  op.Operacoes["Fechar"] = [&](const std::string &) {
    ctx->Fechar();
    return std::string("null");
  };
  // The report is the first item of the argument array. dump() without indentation keeps it on one
  // line, as readers of the output expect.
  op.Operacoes["Relatar"] = [](const std::string &a) {
    linha("relato: " + json::parse(a).at(0).dump());
    return std::string("null");
  };

  // A result that tests true is an error: the program then exits with 1 and never prints "fim".
  if (auto e = janela::Executar(std::move(op))) {
    logf("{}", e.texto());
    return 1;
  }
  linha("fim");
  return 0;
}

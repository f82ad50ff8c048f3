// As operações que a página chama: guardas, textos para o usuário e a ligação com a casca.
#include <exception>

#include "app/app.hpp"

#include "agente/agente.hpp"
#include "app/sistema.hpp"
#include "comum/log.hpp"
#include "comum/texto.hpp"
#include "drivers/estado_json.hpp"

namespace tavrel::app {

namespace {

using protocolo::Json;

constexpr std::string_view Brancos = " \t\r\n\v\f";

// Invalid UTF-8 in a string is swapped for the replacement character. With the library's default
// handler dump would throw, and ligar also calls this outside its try block.
std::string textoJSON(const Json &j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

std::string textoDoErro(const Erro &e) { return e ? e.texto() : std::string(); }

// Counts UTF-8 code points, not bytes: "ação" takes 6 bytes, two of them continuation bytes, and
// gives 4.
std::size_t caracteres(std::string_view texto) {
  std::size_t n = 0;
  for (unsigned char c : texto)
    if ((c & 0xC0) != 0x80) // bytes de continuação não começam caractere
      ++n;
  return n;
}

std::string normalizarServidor(std::string_view endereco) {
  std::string s = aparar(endereco, Brancos);
  if (s.empty())
    return s;
  if (s.rfind("ws://", 0) != 0 && s.rfind("wss://", 0) != 0)
    s = "wss://" + s;
  if (s.size() >= 3 && s.compare(s.size() - 3, 3, "/ws") == 0)
    return s;
  if (s.back() == '/')
    s.pop_back();
  return s + "/ws";
}

// Shared path of the operations that need an agent: without one the page gets TextoSemPapel,
// otherwise the error of f as text, empty on success. f runs before this returns, so the callers'
// lambdas can capture their parameters by reference.
std::string App::guardado(const std::function<Erro(agente::Agente &)> &f) {
  auto a = ag();
  if (!a)
    return std::string(TextoSemPapel);
  return textoDoErro(f(*a));
}

agente::Estado App::Estado() const {
  auto a = ag();
  return a ? a->Estado() : agente::Estado{};
}

// The role is read once into p, so the empty test and the driver check see the same value.
drivers::Estado App::EstadoDriver() const {
  const std::string p = Papel();
  if (p.empty()) {
    drivers::Estado e;
    e.Pronto = true; // sem papel a página não pode cair na tela dos drivers
    return e;
  }
  return drivers::Verificar(p);
}

std::string App::InstalarDriver() {
  const std::string p = Papel();
  if (p.empty())
    return std::string(TextoSemPapel);
  return textoDoErro(drivers::Instalar(p).erro);
}

// Active sessions are checked before the restart is requested, because restarting the PC would cut
// them off.
std::string App::ReiniciarPC() {
  if (sessoesAtivas() > 0)
    return std::string(TextoReiniciarComSessao);
  return textoDoErro(drivers::Reiniciar());
}

// A server saved in the agent's configuration wins. The built-in one answers both when there is no
// agent and when the saved field is empty.
std::string App::ServidorAtual() const {
  if (auto a = ag()) {
    std::string s = a->Config().Atual().servidor;
    if (!s.empty())
      return s;
  }
  return ajustes_.construcao.Servidor;
}

bool App::ServidorEmbutido() const { return !ajustes_.construcao.Servidor.empty(); }

std::string App::Entrar(const std::string &servidor, const std::string &email,
                        const std::string &senha) {
  auto a = ag();
  if (!a)
    return std::string(TextoSemPapel);
  std::string s = normalizarServidor(servidor);
  // An address typed by the user takes precedence over the built-in one, which is passed on as it
  // stands, without going through normalizarServidor.
  if (s.empty())
    s = ajustes_.construcao.Servidor;
  if (s.empty())
    return std::string(TextoSemServidor);
  return textoDoErro(a->Entrar(s, email, senha, ""));
}

void App::Sair() {
  if (auto a = ag())
    a->Sair();
}

// With an agent the configured name is shown, the one RenomearPC changes; before a role exists the
// system's machine name stands in.
std::string App::NomeDoPC() const {
  if (auto a = ag())
    return a->Config().Atual().nome;
  return nomeDaMaquina();
}

std::string App::RenomearPC(const std::string &nome) {
  auto a = ag();
  if (!a)
    return std::string(TextoSemPapel);
  std::string limpo = aparar(nome, Brancos);
  // Measured after trimming, so a name made of blanks counts 0 and is refused. The limit is in
  // characters: 60 times "ã" is accepted although it takes 120 bytes.
  std::size_t n = caracteres(limpo);
  if (n < 1 || n > 60)
    return std::string(TextoNome);
  // The name is stored before reconnecting; if that fails, the current connection is left alone.
  if (Erro e = a->Config().Renomear(limpo))
    return e.texto();
  a->Reconectar(); // a sessão nova leva o nome ao servidor
  return {};
}

std::string App::DefinirCodigo(const std::string &codigo) {
  return guardado([&](agente::Agente &a) { return a.DefinirCodigo(codigo); });
}

void App::EncerrarAtendimento() {
  if (auto a = ag())
    a->EncerrarAtendimento();
}

std::string App::NovoCodigo() {
  return guardado([](agente::Agente &a) { return a.NovoCodigo(); });
}

std::string App::EncerrarCliente(const std::string &no) {
  return guardado([&](agente::Agente &a) { return a.EncerrarCliente(no); });
}

std::string App::Conectar(const std::string &no, const std::string &dispositivo) {
  return guardado([&](agente::Agente &a) { return a.Conectar(no, dispositivo); });
}

std::string App::Continuar(const std::string &no, const std::string &dispositivo) {
  return guardado([&](agente::Agente &a) { return a.Continuar(no, dispositivo); });
}

std::string App::Desconectar(const std::string &no, const std::string &dispositivo) {
  return guardado([&](agente::Agente &a) { return a.Desconectar(no, dispositivo); });
}

std::string App::Bloquear(const std::string &dispositivo, bool bloqueado) {
  return guardado([&](agente::Agente &a) { return a.Bloquear(dispositivo, bloqueado); });
}

std::string App::Esquecer(const std::string &no) {
  return guardado([&](agente::Agente &a) { return a.Esquecer(no); });
}

// ---- ligação com a casca ----

namespace {

enum class Tipo { Texto, Logico };

using Corpo = std::function<Json(const Json &args)>;

// Confere a quantidade e o tipo dos argumentos antes de chamar: a página recebe um texto
// claro no lugar de uma exceção.
janela::Operacao ligar(std::string nome, std::vector<Tipo> tipos, Corpo corpo) {
  // The closure owns the name, the types and the body, since it is called long after ligar has
  // returned. It takes the arguments as JSON text and returns JSON text, for refusals too.
  return [nome = std::move(nome), tipos = std::move(tipos),
          corpo = std::move(corpo)](const std::string &argumentos) -> std::string {
    // For Bloquear the text ends in "esperados (texto, verdadeiro ou falso)"; for an operation
    // without arguments it ends in "esperado nenhum".
    auto recusa = [&] {
      std::string esperado;
      for (Tipo t : tipos)
        esperado += std::string(esperado.empty() ? "" : ", ") +
                    (t == Tipo::Texto ? "texto" : "verdadeiro ou falso");
      return textoJSON(Json("argumentos invalidos para " + nome + ": esperado" +
                            (tipos.empty() ? " nenhum" : "s (" + esperado + ")")));
    };
    // Blank text means no arguments. Parsing runs with exceptions off: malformed JSON gives a
    // discarded value, which is neither null nor an array and so is refused below.
    Json args = aparar(argumentos, Brancos).empty() ? Json::array()
                                                    : Json::parse(argumentos, nullptr, false);
    if (args.is_null())
      args = Json::array();
    // The count must match exactly, extra arguments included. This also keeps the indexing in the
    // next loop within the array.
    if (!args.is_array() || args.size() != tipos.size())
      return recusa();
    // Types are not converted: 1 or "true" is refused where a boolean is expected. The bodies
    // depend on this check when they read their arguments without testing them.
    for (std::size_t i = 0; i < tipos.size(); ++i)
      if ((tipos[i] == Tipo::Texto && !args[i].is_string()) ||
          (tipos[i] == Tipo::Logico && !args[i].is_boolean()))
        return recusa();
    // The details of the exception go to the log, while the page gets a generic text carrying just
    // the operation's name.
    try {
      return textoJSON(corpo(args));
    } catch (const std::exception &e) {
      logf("operacao {} falhou: {}", nome, e.what());
      return textoJSON(Json("falha interna em " + nome));
    }
  };
}

// Valid for positions declared as Tipo::Texto, whose presence and type ligar has already checked.
std::string texto(const Json &args, std::size_t i) { return args[i].get<std::string>(); }

} // namespace

// Builds the table from the names the page calls to the methods above. The closures hold this, so
// the App must outlive the returned map. Each type list must agree with the positions its lambda
// reads, because ligar validates against the list alone.
std::map<std::string, janela::Operacao> App::Operacoes() {
  const auto T = Tipo::Texto;
  // Adapts methods that return nothing: the page receives JSON null.
  auto nada = [](auto f) {
    return [f](const Json &) -> Json {
      f();
      return nullptr;
    };
  };
  std::map<std::string, janela::Operacao> ops;
  auto op = [&](std::string nome, std::vector<Tipo> tipos, Corpo corpo) {
    // The name is copied both into the key and into the closure, so it must not be moved here.
    // With a repeated name emplace would keep the first operation.
    ops.emplace(nome, ligar(nome, std::move(tipos), std::move(corpo)));
  };
  op("Papel", {}, [this](const Json &) { return Json(Papel()); });
  op("EscolherPapel", {T}, [this](const Json &a) { return Json(EscolherPapel(texto(a, 0))); });
  op("Estado", {}, [this](const Json &) { return Json(Estado()); });
  op("Atualizacao", {}, [this](const Json &) { return Json(Atualizacao()); });
  op("AtualizarAgora", {}, [this](const Json &) { return Json(AtualizarAgora()); });
  op("EstadoDriver", {}, [this](const Json &) { return drivers::paraJSON(EstadoDriver()); });
  op("InstalarDriver", {}, [this](const Json &) { return Json(InstalarDriver()); });
  op("ReiniciarPC", {}, [this](const Json &) { return Json(ReiniciarPC()); });
  op("ServidorAtual", {}, [this](const Json &) { return Json(ServidorAtual()); });
  op("ServidorEmbutido", {}, [this](const Json &) { return Json(ServidorEmbutido()); });
  op("Entrar", {T, T, T},
     [this](const Json &a) { return Json(Entrar(texto(a, 0), texto(a, 1), texto(a, 2))); });
  op("Sair", {}, nada([this] { Sair(); }));
  op("NomeDoPC", {}, [this](const Json &) { return Json(NomeDoPC()); });
  op("RenomearPC", {T}, [this](const Json &a) { return Json(RenomearPC(texto(a, 0))); });
  op("DefinirCodigo", {T}, [this](const Json &a) { return Json(DefinirCodigo(texto(a, 0))); });
  op("EncerrarAtendimento", {}, nada([this] { EncerrarAtendimento(); }));
  op("NovoCodigo", {}, [this](const Json &) { return Json(NovoCodigo()); });
  op("EncerrarCliente", {T}, [this](const Json &a) { return Json(EncerrarCliente(texto(a, 0))); });
  op("Conectar", {T, T},
     [this](const Json &a) { return Json(Conectar(texto(a, 0), texto(a, 1))); });
  op("Continuar", {T, T},
     [this](const Json &a) { return Json(Continuar(texto(a, 0), texto(a, 1))); });
  op("Desconectar", {T, T},
     [this](const Json &a) { return Json(Desconectar(texto(a, 0), texto(a, 1))); });
  // The second argument is declared Logico, which is what allows get<bool>() to be called
  // directly.
  op("Bloquear", {T, Tipo::Logico},
     [this](const Json &a) { return Json(Bloquear(texto(a, 0), a[1].get<bool>())); });
  op("Esquecer", {T}, [this](const Json &a) { return Json(Esquecer(texto(a, 0))); });
  return ops;
}

} // namespace tavrel::app

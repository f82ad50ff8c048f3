// Quando procurar uma versão nova, o download, a troca e o reinício, e o estado que a página
// mostra; no processo novo, a espera pelo antigo e a limpeza do que ele deixou.
#include <system_error>

#include "agente/rede.hpp"
#include "app/app.hpp"
#include "app/sistema.hpp"
#include "atualizacao/atualizacao.hpp"
#include "comum/log.hpp"
#include "comum/sincronia.hpp"

namespace tavrel::app {

void to_json(protocolo::Json &j, const EstadoAtualizacao &e) {
  j = protocolo::Json::object();
  j["fase"] = e.Fase;
  j["versao"] = e.Versao;
  j["progresso"] = e.Progresso;
  j["erro"] = e.Erro;
  j["atual"] = e.Atual;
}

// The limit is strict: at exactly 150 ms the notice is still refused. A refused call leaves
// ultimo_ alone, so frequent calls cannot postpone the next one that passes. Starting at 0, calls
// at 100, 160, 300 and 320 ms let through only 160 and 320.
bool LimitadorProgresso::deixar(Relogio::time_point agora) {
  if (agora - ultimo_ <= std::chrono::milliseconds(150))
    return false;
  ultimo_ = agora;
  return true;
}

// A marker at the very end has no pid to skip: the extra increment just ends the loop.
std::vector<std::string> argsSemAtualizar(const std::vector<std::string> &args) {
  std::vector<std::string> r;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--apos-atualizar") {
      ++i; // e o pid que vem depois
      continue;
    }
    r.push_back(args[i]);
  }
  return r;
}

// Old pairs are dropped first so they don't pile up over successive updates: pid 52 with
// {"--apos-atualizar", "41", "--tecnico"} gives {"--apos-atualizar", "52", "--tecnico"}.
std::vector<std::string> argsDaReabertura(long pid, const std::vector<std::string> &args) {
  std::vector<std::string> r{"--apos-atualizar", std::to_string(pid)};
  for (auto &a : argsSemAtualizar(args))
    r.push_back(std::move(a));
  return r;
}

void esperarVersaoAnterior(const std::vector<std::string> &args, Tarefas &limpeza,
                           const std::function<Resultado<fs::path>()> &exeAtual) {
  // Stopping one short of the end keeps args[i + 1] in range, so a marker without a pid is
  // ignored.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--apos-atualizar")
      continue;
    const std::string &texto = args[i + 1];
    long pid = 0;
    bool numero = !texto.empty() && texto.size() <= 10 &&
                  texto.find_first_not_of("0123456789") == std::string::npos;
    if (numero)
      pid = std::stol(texto);
    if (pid > 0)
      esperarProcesso(pid, std::chrono::milliseconds(20000));
  }
  auto programa = exeAtual ? exeAtual() : atualizacao::ExeAtual();
  // The path is copied into the task because programa is gone once this function returns, while
  // the cleanup may still be running.
  if (programa)
    limpeza.rodar([p = *programa](std::stop_token) { atualizacao::LimparAntigo(p); });
}

EstadoAtualizacao App::Atualizacao() const {
  std::lock_guard trava(atu.mu);
  EstadoAtualizacao e = atu.estado;
  // Filled in on the copy because the stored state has no Atual until the first mudarAtualizacao.
  e.Atual = ajustes_.construcao.Versao;
  return e;
}

// mudanca runs with atu.mu held, so it must not call Atualizacao or mudarAtualizacao, which take
// the same non-recursive mutex. The event goes out from a copy after the lock is released, so the
// window is never called with the state locked.
void App::mudarAtualizacao(const std::function<void(EstadoAtualizacao &)> &mudanca) {
  EstadoAtualizacao copia;
  {
    std::lock_guard trava(atu.mu);
    mudanca(atu.estado);
    // Set after mudanca because several callers replace the whole state, which empties this field.
    atu.estado.Atual = ajustes_.construcao.Versao;
    copia = atu.estado;
  }
  ctx->emitir("atualizacao", protocolo::Json(copia).dump(
                                 -1, ' ', false, protocolo::Json::error_handler_t::replace));
}

void App::falhouAtualizacao(const std::string &versao, const Erro &erro) {
  logf("atualizacao {} falhou: {}", versao, erro.texto());
  mudarAtualizacao([&](EstadoAtualizacao &e) {
    e = EstadoAtualizacao{};
    e.Fase = "erro";
    e.Versao = versao;
    e.Erro = "Não foi possível atualizar para a versão " + versao + ": " + erro.texto();
  });
}

// Returns true only when the new program has started and this one is on its way out; startup
// relies on that to leave the agent off. Having nothing to install, a failure or a run already in
// progress all give false.
bool App::procurarEInstalar() {
  {
    std::lock_guard trava(atu.mu);
    if (atu.rodando)
      return false;
    atu.rodando = true;
  }
  // Clears rodando on every way out from here. It is created only after the flag was claimed, so
  // the early return above cannot release a run that belongs to another task.
  struct Liberar {
    atualizador &a;
    ~Liberar() {
      std::lock_guard trava(a.mu);
      a.rodando = false;
    }
  } liberar{atu};

  const std::string servidor = ServidorAtual();
  const Construcao &c = ajustes_.construcao;
  if (servidor.empty() || c.Versao == "dev")
    return false;
  auto procura = [&] {
    auto http = cliente(8s);
    return atualizacao::Procurar(*http, agente::BaseHTTP(servidor), "app", c.ChaveAtualizacao,
                                 c.Versao);
  }();
  if (!procura) {
    logf("atualizacao: {}", procura.erro().texto());
    return false;
  }
  // Two levels: the result holds an error if the search failed, and the optional inside is empty
  // when there is nothing to offer. Neither case changes the state shown on the page.
  if (!procura->has_value())
    return false;
  const atualizacao::Disponivel &nova = **procura;

  auto exe = ajustes_.exeAtual ? ajustes_.exeAtual() : atualizacao::ExeAtual();
  if (!exe) {
    falhouAtualizacao(nova.Versao, exe.erro());
    return false;
  }
  const fs::path programa = *exe;

  logf("atualizacao: baixando a versao {}", nova.Versao);
  mudarAtualizacao([&](EstadoAtualizacao &e) {
    e = EstadoAtualizacao{};
    e.Fase = "baixando";
    e.Versao = nova.Versao;
  });
  LimitadorProgresso limite;
  auto http = cliente(600s);
  auto baixado = nova.Baixar(*http, programa, [&](double fracao) {
    // Refused fractions are dropped, not queued; the "instalando" step sets 1 whatever the last
    // one shown was.
    if (limite.deixar())
      mudarAtualizacao([&](EstadoAtualizacao &e) { e.Progresso = fracao; });
  });
  if (!baixado) {
    falhouAtualizacao(nova.Versao, baixado.erro());
    return false;
  }
  mudarAtualizacao([](EstadoAtualizacao &e) {
    e.Fase = "instalando";
    e.Progresso = 1;
  });

  if (Erro e = atualizacao::Trocar(programa, *baixado)) {
    std::error_code ec;
    // The download is of no use without the swap; ec keeps a failed removal from throwing and
    // hiding the error in e.
    fs::remove(*baixado, ec);
    falhouAtualizacao(nova.Versao, e);
    return false;
  }

  auto args = argsDaReabertura(idDoProcesso(), ajustes_.argumentos);
  Erro inicio =
      ajustes_.iniciar ? ajustes_.iniciar(programa, args) : iniciarProcesso(programa, args);
  if (!inicio) {
    logf("atualizacao: versao {} instalada, reabrindo", nova.Versao);
    // The empty token never asks for a stop, so this pause is not cut short.
    dormir(ajustes_.esperaFechar, {});
    janela::Janela *j = nullptr;
    {
      std::shared_lock trava(ctx->mu);
      j = ctx->ctx;
    }
    // Fechar roda o shutdown, que toma esta trava: nada dela fica preso aqui.
    if (j)
      j->Fechar();
    return true;
  }

  // O programa novo não abriu: o anterior volta para o lugar e o novo fica guardado ao lado.
  const fs::path falhou = atualizacao::comSufixo(programa, ".falhou");
  std::error_code ec;
  // A ".falhou" left by an earlier attempt would be in the way of the rename. The result is not
  // checked, since the file usually doesn't exist and the rename below overwrites ec.
  fs::remove(falhou, ec);
  fs::rename(programa, falhou, ec);
  if (!ec)
    fs::rename(atualizacao::comSufixo(programa, ".antigo"), programa, ec);
  // Reports why the start failed, not how the renames went.
  falhouAtualizacao(nova.Versao, inicio);
  return false;
}

// Sleeps before searching, because startup has already done a search of its own. It only announces
// the version: installing goes through AtualizarAgora, which searches again. The server is read
// anew on each round because the user may have changed it, and a failed search simply waits for
// the next period.
void App::procurarSempre(std::stop_token parar) {
  const Construcao &c = ajustes_.construcao;
  while (dormir(ajustes_.periodoProcura, parar)) {
    const std::string servidor = ServidorAtual();
    if (servidor.empty() || c.Versao == "dev")
      continue;
    auto http = cliente(8s);
    auto r = atualizacao::Procurar(*http, agente::BaseHTTP(servidor), "app", c.ChaveAtualizacao,
                                   c.Versao);
    if (!r) {
      logf("atualizacao: {}", r.erro().texto());
      continue;
    }
    if (!r->has_value())
      continue;
    const std::string versao = (*r)->Versao;
    mudarAtualizacao([&](EstadoAtualizacao &e) {
      e = EstadoAtualizacao{};
      e.Fase = "disponivel";
      e.Versao = versao;
    });
  }
}

// An empty text means the request was accepted, not that the update worked; the outcome reaches
// the page through the "atualizacao" events.
std::string App::AtualizarAgora() {
  if (sessoesAtivas() > 0)
    return std::string(TextoAtualizarComSessao);
  tarefa([this](std::stop_token) { procurarEInstalar(); });
  return {};
}

} // namespace tavrel::app

#include "app/app.hpp"

#include <system_error>

#include "agente/agente.hpp"
#include "app/cliente_atualizacao.hpp"
#include "app/falhas.hpp"
#include "app/sistema.hpp"
#include "atualizacao/exe.hpp"
#include "comum/arquivo.hpp"
#include "comum/fio.hpp"
#include "comum/log.hpp"
#include "comum/sincronia.hpp"

namespace tavrel::app {

namespace {

struct Preferencias {
  std::string Papel;
};

bool papelValido(std::string_view p) {
  return p == protocolo::PapelTecnico || p == protocolo::PapelCliente;
}

std::string textoJSON(const protocolo::Json &j) {
  // Texto que não é UTF-8 válido (um nome vindo de fora) vira substituto em vez de exceção.
  return j.dump(-1, ' ', false, protocolo::Json::error_handler_t::replace);
}

} // namespace

// ---- funções puras ----

std::string tituloJanela(std::string_view papel) {
  if (papel == protocolo::PapelTecnico)
    return "Tavrel - Técnico";
  if (papel == protocolo::PapelCliente)
    return "Tavrel - Atendimento";
  return "Tavrel";
}

std::pair<int, int> tamanhoJanela(std::string_view papel) {
  if (papel == protocolo::PapelTecnico)
    return {560, 780};
  return {480, 620};
}

std::string versaoTitulo(std::string_view versao) {
  if (versao == "dev")
    return {};
  return " " + std::string(versao);
}

// ---- App ----

void App::Emissor::emitir(const std::string &evento, const std::string &dados) {
  std::shared_lock trava(mu);
  if (ctx)
    ctx->Emitir(evento, dados);
}

App::App(Ajustes ajustes)
    : ajustes_(std::move(ajustes)),
      pasta_(ajustes_.pasta.empty() ? agente::PastaDoUsuario() : ajustes_.pasta),
      ctx(std::make_shared<Emissor>()) {}

Resultado<std::unique_ptr<App>> App::NovoApp(const std::string &papelLinha, Ajustes ajustes) {
  std::unique_ptr<App> a(new App(std::move(ajustes)));
  a->forcado = !papelLinha.empty();
  std::string p = papelLinha.empty() ? a->lerPapel() : papelLinha;
  if (p.empty())
    return a;
  if (Erro e = a->prepararAgente(p))
    return e;
  return a;
}

App::~App() {
  // A janela já não existe quando o App sai de cena.
  {
    std::unique_lock trava(ctx->mu);
    ctx->ctx = nullptr;
  }
  // As tarefas primeiro: uma delas ainda poderia ligar o agente que vai ser parado abaixo.
  if (!tarefas_.terminar(10s))
    logf("tarefas do programa ainda rodando no fim");
  pararAgente();
  // As tarefas de fundo do último agente terminam antes do fim do processo (que destrói o
  // que elas ainda usariam).
  std::shared_ptr<agente::Agente> parado;
  {
    std::lock_guard trava(mu);
    parado = ultimoParado_.lock();
  }
  if (parado && !parado->Terminar(3s))
    logf("tarefas do agente ainda rodando no fim do programa");
}

void App::tarefa(std::function<void(std::stop_token)> f) { tarefas_.rodar(std::move(f)); }

std::string App::Papel() const {
  std::lock_guard trava(mu);
  return papel;
}

std::shared_ptr<agente::Agente> App::ag() const {
  std::lock_guard trava(mu);
  return agente;
}

int App::sessoesAtivas() const {
  auto a = ag();
  return a ? a->SessoesAtivas() : 0;
}

fs::path App::arquivoPreferencias() const { return pasta_ / "app.json"; }

std::string App::lerPapel() const {
  auto texto = lerArquivo(arquivoPreferencias());
  if (!texto)
    return {};
  auto j = protocolo::Json::parse(*texto, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return {};
  auto it = j.find("papel");
  if (it == j.end() || !it->is_string() || !papelValido(it->get<std::string>()))
    return {};
  return it->get<std::string>();
}

Erro App::gravarPapel(const std::string &p) const {
  std::error_code ec;
  if (!fs::is_directory(pasta_, ec)) {
    fs::create_directories(pasta_, ec);
    if (ec)
      return Erro("nao foi possivel criar " + pasta_.string() + ": " + ec.message(), ec);
    // Só o dono lê as configurações.
    fs::permissions(pasta_, fs::perms::owner_all, ec);
  }
  protocolo::Json j = protocolo::Json::object();
  j["papel"] = Preferencias{p}.Papel;
  return gravarAtomico(arquivoPreferencias(), textoJSON(j));
}

Erro App::prepararAgente(const std::string &p) {
  auto carregada = agente::CarregarConfig(pasta_ / (p + ".json"));
  if (!carregada.config)
    return carregada.erro;
  auto cfg = carregada.config;
  const std::string &embutido = ajustes_.construcao.Servidor;
  {
    std::lock_guard trava(cfg->mu);
    cfg->Modo = "app";
    if (p == protocolo::PapelCliente) {
      cfg->Papel = std::string(protocolo::PapelCliente);
      // O cliente sempre usa o servidor desta compilação: ele não tem onde digitar outro.
      if (!embutido.empty())
        cfg->Servidor = embutido;
    } else {
      cfg->Papel = std::string(protocolo::PapelTecnico);
      // O técnico guarda o servidor que digitou ao entrar.
      if (cfg->Servidor.empty())
        cfg->Servidor = embutido;
    }
  }
  if (Erro e = cfg->Salvar())
    return e;
  auto novo = agente::Agente::Novo(cfg, ajustes_.prazos);
  std::lock_guard trava(mu);
  papel = cfg->Papel;
  agente = std::move(novo);
  return {};
}

void App::iniciarAgente() {
  std::shared_ptr<agente::Agente> a;
  std::string p;
  std::shared_ptr<std::stop_source> contexto;
  {
    std::lock_guard trava(mu);
    // Um agente que já roda não ganha um segundo laço (a tarefa do startup e uma troca de
    // papel feita pela página enquanto a atualização era procurada chegam aqui as duas).
    if (!agente || parar || tarefas_.parada().stop_requested())
      return;
    a = agente;
    p = papel;
    contexto = std::make_shared<std::stop_source>();
    parar = contexto;
  }
  ctx->atual = a.get();
  a->AoMudar = [emissor = ctx, id = static_cast<const void *>(a.get())](const agente::Estado &e) {
    // Os estados de um agente parado (as tarefas dele terminam sozinhas) não vão à página.
    if (emissor->atual.load() == id)
      emissor->emitir("estado", textoJSON(protocolo::Json(e)));
  };
  a->Iniciar(contexto->get_token());
  ctx->emitir("estado", textoJSON(protocolo::Json(a->Estado())));
  if (p == protocolo::PapelTecnico)
    std::call_once(procura, [this] { tarefa([this](std::stop_token t) { procurarSempre(t); }); });
}

void App::pararAgente() {
  std::shared_ptr<agente::Agente> a;
  std::shared_ptr<std::stop_source> contexto;
  {
    std::lock_guard trava(mu);
    a = std::move(agente);
    contexto = std::move(parar);
    papel.clear();
    agente = nullptr;
    parar = nullptr;
  }
  if (!a)
    return;
  {
    std::lock_guard trava(mu);
    ultimoParado_ = a;
  }
  a->EncerrarTudo();
  std::this_thread::sleep_for(300ms); // as mensagens de fim saem pelo remetente da sessão
  a->PararTudo();
  if (contexto)
    contexto->request_stop();
  const void *esperado = a.get();
  ctx->atual.compare_exchange_strong(esperado, nullptr);
}

std::string App::EscolherPapel(const std::string &p) {
  if (!papelValido(p))
    return std::string(TextoOpcaoInvalida);
  if (auto a = ag()) {
    if (p == Papel())
      return {};
    if (a->SessoesAtivas() > 0)
      return std::string(TextoTrocaComSessao);
    pararAgente();
  }
  if (Erro e = prepararAgente(p))
    return e.texto();
  if (!forcado)
    gravarPapel(p); // sem gravar, a escolha vale só nesta execução
  {
    std::shared_lock trava(ctx->mu);
    if (ctx->ctx) {
      auto [largura, altura] = tamanhoJanela(p);
      ctx->ctx->DefinirTamanho(largura, altura);
      ctx->ctx->DefinirTitulo(tituloJanela(p) + versaoTitulo(ajustes_.construcao.Versao));
    }
  }
  iniciarAgente();
  return {};
}

void App::startup(janela::Janela &j) {
  {
    std::unique_lock trava(ctx->mu);
    ctx->ctx = &j;
  }
  j.DefinirTitulo(tituloJanela(Papel()) + versaoTitulo(ajustes_.construcao.Versao));
  tarefa([this](std::stop_token parada) {
    if (procurarEInstalar() || parada.stop_requested())
      return;
    iniciarAgente();
    if (falhaAnterior.empty())
      return;
    tarefa([this](std::stop_token t) {
      enviarFalhaPendente(
          falhaAnterior,
          [this](std::string_view motivo, std::string_view texto) {
            auto a = ag();
            if (!a)
              return Erro("sem agente");
            return a->EnviarDiagnostico(std::string(motivo), std::string(texto));
          },
          t, std::chrono::duration_cast<std::chrono::milliseconds>(ajustes_.pausaFalha));
    });
  });
}

void App::shutdown(janela::Janela &) {
  // As tarefas do App param primeiro: a procura de atualização do início não liga mais o
  // agente depois daqui.
  tarefas_.pedirFim();
  pararAgente();
  std::this_thread::sleep_for(200ms);
  {
    std::unique_lock trava(ctx->mu);
    ctx->ctx = nullptr;
  }
  registrar("== fechado normalmente");
}

std::unique_ptr<atualizacao::ClienteGet> App::cliente(Duracao prazo) const {
  if (ajustes_.clienteHTTP)
    return ajustes_.clienteHTTP(prazo, tarefas_.parada());
  return clienteAtualizacao(prazo, tarefas_.parada());
}

} // namespace tavrel::app

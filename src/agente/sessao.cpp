// Sessão de controle com o servidor: laço de reconexão, saudação, envio e recepção,
// tratamento das mensagens e o temporizador de tolerância depois de uma queda.
#include <cmath>
#include <thread>

#include "agente/agente.hpp"
#include "agente/rede.hpp"
#include "agente/ws.hpp"
#include "comum/fio.hpp"
#include "comum/log.hpp"
#include "comum/sincronia.hpp"

namespace tavrel::agente {

namespace {
constexpr std::size_t MaiorMensagem = 8388608;
constexpr std::string_view TextoCaiu = "A conexão com o servidor caiu.";
constexpr std::string_view TextoSemResposta = "O servidor não respondeu a tempo.";
constexpr std::string_view TextoSemServidor = "Informe o endereço do servidor.";
// Searched for inside the server's messages by servidorManteve, so it must match the server's
// wording exactly, accents included.
constexpr std::string_view TempoPago = "até o fim do tempo pago";

FimSessao comErro(Erro e) { return FimSessao{std::move(e)}; }

// Marks the end as an explicit refusal. textos are the messages checked for the paid-time phrase,
// which lets aoDesconectar keep sessions running.
FimSessao credencialRecusada(const std::string &texto, std::vector<std::string> textos) {
  return FimSessao{Erro(texto, TipoErro::Credencial), true, servidorManteve(textos)};
}
} // namespace

bool servidorManteve(const std::vector<std::string> &textos) {
  for (const auto &t : textos)
    if (t.find(TempoPago) != std::string::npos)
      return true;
  return false;
}

// Rounds to whole seconds first: 3725 s gives "1h2m5s", 3600 s gives "1h0m0s" and 59.6 s gives
// "1m0s".
std::string textoDuracao(Duracao d) {
  auto s = static_cast<long long>(std::llround(std::chrono::duration<double>(d).count()));
  if (s == 0)
    return "0s";
  std::string r = s < 0 ? "-" : "";
  s = std::llabs(s);
  if (s >= 3600)
    r += std::to_string(s / 3600) + "h";
  if (s >= 60)
    r += std::to_string(s / 60 % 60) + "m";
  return r + std::to_string(s % 60) + "s";
}

std::optional<std::int64_t> ajusteRelogioMs(const protocolo::Tempo &servidor,
                                            const protocolo::Tempo &local) {
  if (servidor.zero())
    return std::nullopt;
  std::int64_t ms = servidor.msDesde(local);
  if (ms < -LimiteRelogioMs || ms > LimiteRelogioMs)
    return std::nullopt;
  return ms;
}

void Agente::Executar(std::stop_token ctx) {
  std::jthread periodicas(noFio([this](std::stop_token t) { this->periodicas(t); }));
  // The jthread has its own stop source, so a stop on ctx has to be forwarded to it.
  std::stop_callback pararTarefas(ctx, [&] { periodicas.request_stop(); });
  emSegundoPlano([this] { revogarPendentes(); });

  Duracao espera = prazos_.esperaInicial;
  while (!ctx.stop_requested()) {
    auto inicio = std::chrono::steady_clock::now();
    FimSessao fim = sessao(ctx);
    aoDesconectar(fim);
    if (ctx.stop_requested())
      return;

    if (fim.erro.e(TipoErro::Credencial)) {
      // Sem temporizador: só Reconectar tenta de novo.
      while (!reiniciar_.esperar(std::chrono::hours(1), ctx))
        if (ctx.stop_requested())
          return;
      espera = prazos_.esperaInicial;
    } else if (fim.erro.e(TipoErro::Bloqueado)) {
      if (reiniciar_.esperar(prazos_.esperaBloqueado, ctx))
        espera = prazos_.esperaInicial;
    } else {
      // With the default times, quick failures wait 1, 2, 4, 5 and then 5 s. An attempt that
      // lasted over 60 s restarts at 1 s, and a Reconectar signal during the pause also resets the
      // sequence.
      Duracao pausa = std::chrono::steady_clock::now() - inicio > prazos_.sessaoLonga
                          ? prazos_.esperaInicial
                          : espera;
      if (reiniciar_.esperar(pausa, ctx))
        espera = prazos_.esperaInicial;
      else
        espera = std::min(pausa * 2, prazos_.esperaMaxima);
    }
  }
}

FimSessao Agente::sessao(std::stop_token ctx) {
  auto [servidor, credencial, nome] = cfg_->Atual();
  if (servidor.empty())
    return FimSessao{Erro(std::string(TextoSemServidor), TipoErro::Credencial)};
  if (credencial.empty())
    return FimSessao{Erro("", TipoErro::Credencial)};

  std::optional<RespostaHTTP> recusa;
  auto discada = ConexaoWS::Discar(linha_, clienteHTTP(Duracao::zero()), servidor, prazos_.discar,
                                   &recusa, ctx);
  if (!discada)
    return comErro(falhaAoConectar(recusa, discada.erro()));
  // Ao sair, o destrutor fecha na hora, sem aperto de mão.
  std::unique_ptr<ConexaoWS> ws = std::move(*discada);
  ws->DefinirLimite(MaiorMensagem);

  protocolo::Ola ola{.ID = id_,
                     .Nome = nome,
                     .Papel = papel_,
                     .Modo = modo_,
                     .Credencial = credencial,
                     .Versao = protocolo::VersaoProtocolo,
                     .Recursos = {"aviso"}};
  if (papel_ == protocolo::PapelTecnico)
    ola.Recursos.push_back("segue_sem_login");
  if (Erro e = ws->Escrever(protocolo::codificar(Mensagem{.Tipo = tipos::Ola, .Ola = ola}) + "\n",
                            false))
    return comErro(e);

  auto lida = ws->Ler(ctx, prazos_.resposta);
  if (!lida)
    return comErro(Erro(std::string(TextoSemResposta)));
  auto resposta = protocolo::decodificar<Mensagem>(lida->dados);
  if (!resposta) {
    // Como no meio da sessão: o servidor fica sabendo pelo 1007 por que a conexão acabou.
    ws->Fechar(1007, "");
    return comErro(Erro(std::string(TextoSemResposta)));
  }
  const Mensagem &r = *resposta;
  if (r.Tipo == tipos::Erro) {
    if (r.Codigo == codigos::Bloqueado)
      return comErro(
          Erro(r.Texto.empty() ? std::string(TextoBloqueado) : r.Texto, TipoErro::Bloqueado));
    if (r.Codigo == codigos::CredencialInvalida)
      return credencialRecusada(r.Texto, {r.Texto});
    return comErro(Erro(r.Texto));
  }

  auto envio = std::make_shared<FilaEnvio>();
  ListaDispositivos locais;
  {
    std::lock_guard trava(mu_);
    envio_ = envio;
    estado_.Conectado = true;
    estado_.Erro.clear();
    estado_.Bloqueado = false;
    estado_.PrecisaCredencial = false;
    estado_.UsoAte.reset();
    if (r.Conta)
      estado_.Conta = r.Conta;
    if (r.Saldo)
      estado_.Saldo = r.Saldo;
    if (graca_) {
      graca_->cancelar();
      graca_.reset();
    }
    seguem_.reset();
    reconciliarSessoes(r.Sessoes);
    if (!r.Token.empty()) {
      {
        std::lock_guard travaCfg(cfg_->mu);
        cfg_->Credencial = r.Token;
      }
      // Uma falha ao salvar não é informada: o token fica na memória até o próximo save.
      emSegundoPlano([cfg = cfg_] { cfg->Salvar(); });
    }
    locais = locais_;
  }
  notificar();
  logf("conectado a {} como {}", servidor, nome);
  emSegundoPlano([this] { revogarPendentes(); });
  if (locais)
    mandar(Mensagem{.Tipo = tipos::Dispositivos, .Dispositivos = *locais});

  Contexto filho(ctx);
  std::thread remetente(noFio([&ws, envio, &filho] {
    while (auto m = envio->tirar(filho.token())) {
      if (ws->Escrever(protocolo::codificar(*m) + "\n", false))
        break;
    }
    filho.cancelar();
  }));
  // Toda saída daqui, também por exceção, para e junta o remetente antes de a conexão sumir: um
  // fio ainda juntável destruído derruba o processo.
  struct Juntar {
    Contexto &filho;
    ConexaoWS &ws;
    std::thread &remetente;
    ~Juntar() {
      filho.cancelar();
      ws.FecharJa();
      remetente.join();
    }
  } juntar{filho, *ws, remetente};

  std::string avisoAnterior;
  while (true) {
    auto m = ws->Ler(filho.token());
    std::optional<Mensagem> msg;
    if (m) {
      auto d = protocolo::decodificar<Mensagem>(m->dados);
      if (!d) {
        ws->Fechar(1007, "");
        return comErro(Erro(std::string(TextoCaiu)));
      }
      msg = std::move(*d);
    }
    if (!msg) {
      // O fechamento entra na fila depois da escrita em curso e espera pouco.
      if (ctx.stop_requested())
        ws->Fechar(1000, "encerrado");
      return comErro(Erro(std::string(TextoCaiu)));
    }
    if (msg->Tipo == tipos::Erro && msg->Codigo == codigos::CredencialInvalida)
      return credencialRecusada(msg->Texto, {avisoAnterior, msg->Texto});
    avisoAnterior = msg->Tipo == tipos::Aviso ? msg->Texto : std::string();
    tratar(*msg);
  }
}

// Runs on the thread that reads the socket, so work that may take long goes to a background task.
// State changes under mu_, and notificar is called after the lock is released.
void Agente::tratar(const Mensagem &m) {
  const std::string &t = m.Tipo;
  if (t == tipos::Erro || t == tipos::Aviso) {
    avisar(m.Texto);
  } else if (t == tipos::Parar) {
    {
      std::lock_guard trava(mu_);
      if (m.No == id_)
        compartilhado_.erase(m.Dispositivo);
    }
    // The message does not say whether this PC shares or uses the device, so both stops are tried;
    // the one that does not know the session does nothing.
    pararCompartilhamento(m.Sessao);
    emSegundoPlano([this, s = m.Sessao] { pararUso(s); });
    logf("sessao encerrada: {}", m.Dispositivo);
    notificar();
  } else if (t == tipos::Saldo) {
    {
      std::lock_guard trava(mu_);
      estado_.Saldo = m.Saldo;
    }
    notificar();
  } else if (t == tipos::Tunel) {
    emSegundoPlano([this, s = m.Sessao, c = m.Canal] { atenderTunel(s, c); });
  } else if (t == tipos::Conta) {
    bool trocou;
    std::string novo;
    {
      std::lock_guard trava(mu_);
      // Compared before the old account is overwritten. The first account received is not a
      // change, so it produces no notice.
      trocou = estado_.Conta && m.Conta && estado_.Conta->CodigoCliente != m.Conta->CodigoCliente;
      estado_.Conta = m.Conta;
      if (m.Conta)
        novo = m.Conta->CodigoCliente;
    }
    if (trocou)
      avisar("Código de atendimento usado ou trocado. Novo código: " + novo);
    else
      notificar();
  } else if (t == tipos::Estado) {
    {
      std::lock_guard trava(mu_);
      estado_.Nos = m.Nos;
      // Um relógio absurdo vale como "agora" ausente: o ajuste anterior fica.
      if (m.Agora)
        if (auto ajuste = ajusteRelogioMs(*m.Agora, protocolo::Tempo::agora()))
          estado_.AjusteRelogioMs = *ajuste;
    }
    notificar();
  } else if (t == tipos::Sessao) {
    emSegundoPlano([this, s = m.Sessao, n = m.No, d = m.Dispositivo] { comecarUso(s, n, d); });
  } else if (t == tipos::Encerrar) {
    if (papel_ == protocolo::PapelCliente)
      emSegundoPlano([this, texto = m.Texto] { encerradoPeloTecnico(texto); });
  } else if (t == tipos::Compartilhar) {
    {
      std::lock_guard trava(mu_);
      compartilhado_[m.Dispositivo] = m.Tecnico;
    }
    logf("pedido para compartilhar {}", m.Dispositivo);
    // Called directly and not as a task: the share is registered before the next message is read,
    // so a Parar right behind it finds the session.
    comecarCompartilhamento(m.Sessao, m.Dispositivo);
    notificar();
  }
}

void Agente::aoDesconectar(const FimSessao &fim) {
  bool credencial = fim.erro.e(TipoErro::Credencial);
  bool bloqueado = fim.erro.e(TipoErro::Bloqueado);
  {
    std::lock_guard trava(mu_);
    // Armed only when no timer is running. Failed reconnection attempts also end here, and
    // rearming on each would keep pushing the deadline back.
    if (!graca_)
      armarGraca(prazos_.graca);
    if (credencial && fim.recusado && fim.seguem && papel_ == protocolo::PapelTecnico) {
      auto pago = sessoesNoTempoPago();
      if (!pago.manter.empty() && pago.resta > Duracao::zero()) {
        logf("login recusado: {} aparelho(s) em uso seguem ate o fim do tempo pago ({})",
             pago.manter.size(), textoDuracao(pago.resta));
        seguem_ = pago.manter;
        // With 10 minutes paid and the default 75 s of grace, the limit is 11m15s from now. The
        // timer already running still fires first and ends the sessions outside seguem_.
        seguemAte_ = std::chrono::system_clock::now() + pago.resta + prazos_.graca;
        estado_.UsoAte = pago.ate;
      }
    }
    estado_.Conectado = false;
    estado_.Erro = fim.erro.texto();
    estado_.PrecisaCredencial = credencial;
    estado_.Bloqueado = bloqueado;
    if (envio_) {
      envio_->fechar();
      envio_.reset();
    }
    for (auto &no : estado_.Nos)
      no.Online = false;
  }
  notificar();
}

// Both callers hold mu_, which guards graca_. The task keeps only a weak pointer, so a pending
// timer does not keep the agent alive.
void Agente::armarGraca(Duracao d) {
  if (graca_)
    graca_->cancelar();
  // Filha do fim das tarefas: Terminar também corta a espera.
  auto timer = std::make_shared<Contexto>(tarefas_.parada());
  graca_ = timer;
  std::weak_ptr<Agente> fraco = weak_from_this();
  tarefas_.rodar([fraco, timer, d](std::stop_token) {
    if (!dormir(d, timer->token()))
      return;
    if (auto eu = fraco.lock())
      eu->disparouGraca(timer, d);
  });
}

void Agente::disparouGraca(const std::shared_ptr<Contexto> &timer, Duracao d) {
  std::set<std::string> manter;
  {
    std::lock_guard trava(mu_);
    // The pointer identifies the timer: one that was cancelled or replaced just after its sleep
    // ended must not stop sessions.
    if (graca_ != timer)
      return;
    graca_.reset();
    if (estado_.Conectado)
      return;
    auto restante = seguemAte_ - std::chrono::system_clock::now();
    if (!seguem_ || seguem_->empty() || restante <= Duracao::zero()) {
      seguem_.reset();
      estado_.UsoAte.reset();
    } else {
      manter = *seguem_;
      // Rearms for what is left of the paid limit. When that timer fires, restante has normally
      // run out, manter stays empty and the remaining sessions are stopped too.
      armarGraca(std::chrono::duration_cast<Duracao>(restante));
    }
  }
  logf("sem servidor por mais de {}: encerrando as sessoes USB ({} seguem ate o fim do tempo "
       "pago)",
       textoDuracao(d), manter.size());
  // Called after mu_ is released, as stopping sessions locks it again.
  pararMenos(manter);
  notificar();
}

// Works in both situations. In a live session, closing the queue ends the sender, which cancels
// filho and so the read; between attempts, the signal cuts the wait in Executar short.
void Agente::Reconectar() {
  {
    std::lock_guard trava(mu_);
    if (envio_) {
      envio_->fechar();
      envio_.reset();
    }
  }
  reiniciar_.sinalizar();
}

} // namespace tavrel::agente

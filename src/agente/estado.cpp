// Estado do agente, a entrega das fotos à aplicação, o envio sem espera e os comandos.
#include <algorithm>
#include <cctype>
#include <thread>

#include "agente/agente.hpp"
#include "agente/compartilhamento.hpp"
#include "agente/tunel.hpp"
#include "agente/uso.hpp"
#include "comum/log.hpp"
#include "comum/sincronia.hpp"
#include "comum/texto.hpp"

namespace tavrel::agente {

namespace {
constexpr std::string_view SemConexao =
    "Sem conexão com o servidor. Aguarde um instante e tente de novo.";
constexpr std::string_view CodigoCurto = "Digite o código de atendimento que o técnico passou.";

} // namespace

std::string_view textoSemConexao() { return SemConexao; }

// An absent account, balance or latency map is written as null, while an absent uso_ate leaves its
// key out.
void to_json(protocolo::Json &j, const Estado &e) {
  using protocolo::Json;
  j = Json::object();
  j["conectado"] = e.Conectado;
  j["erro"] = e.Erro;
  j["precisa_credencial"] = e.PrecisaCredencial;
  j["conta"] = e.Conta ? Json(*e.Conta) : Json(nullptr);
  j["aviso"] = e.Aviso;
  j["aviso_num"] = e.AvisoNum;
  j["meu_id"] = e.MeuID;
  j["meu_nome"] = e.MeuNome;
  j["papel"] = e.Papel;
  j["servidor"] = e.Servidor;
  j["nos"] = Json::array();
  for (const auto &n : e.Nos)
    j["nos"].push_back(Json(n));
  if (e.Latencias) {
    j["latencias"] = Json::object();
    for (const auto &[k, v] : *e.Latencias)
      j["latencias"][k] = v;
  } else {
    j["latencias"] = nullptr;
  }
  j["saldo"] = e.Saldo ? Json(*e.Saldo) : Json(nullptr);
  j["ajuste_relogio_ms"] = e.AjusteRelogioMs;
  j["bloqueado"] = e.Bloqueado;
  if (e.UsoAte)
    j["uso_ate"] = Json(*e.UsoAte);
}

// Never waits for room: a closed or full queue refuses the message at once and the caller decides
// what to do.
bool FilaEnvio::colocar(Mensagem m) {
  {
    std::lock_guard trava(mu_);
    if (fechada_ || itens_.size() >= Capacidade)
      return false;
    itens_.push_back(std::move(m));
  }
  cv_.notify_one();
  return true;
}

std::optional<Mensagem> FilaEnvio::tirar(std::stop_token parar) {
  std::unique_lock trava(mu_);
  // Wakes for a message, for closing or for a stop request.
  cv_.wait(trava, parar, [&] { return fechada_ || !itens_.empty(); });
  // Closing discards whatever is still queued. A stop request with an empty queue also ends here,
  // but with messages waiting the next one is still delivered.
  if (fechada_ || itens_.empty())
    return std::nullopt;
  Mensagem m = std::move(itens_.front());
  itens_.pop_front();
  return m;
}

void FilaEnvio::fechar() {
  {
    std::lock_guard trava(mu_);
    fechada_ = true;
  }
  // All waiters are woken, since closing concerns each of them and not just one.
  cv_.notify_all();
}

// The identity, role and mode are copied here, so the agent's methods read them without the
// configuration lock.
Agente::Agente(std::shared_ptr<agente::Config> cfg, Prazos prazos, FuncaoListar listar)
    : cfg_(std::move(cfg)), prazos_(prazos), listar_(std::move(listar)), id_(cfg_->ID),
      papel_(cfg_->Papel), modo_(cfg_->Modo) {}

// The agent must belong to a shared_ptr, because its background tasks call shared_from_this.
std::shared_ptr<Agente> Agente::Novo(std::shared_ptr<agente::Config> cfg, Prazos prazos,
                                     FuncaoListar listar) {
  return std::shared_ptr<Agente>(new Agente(std::move(cfg), prazos, std::move(listar)));
}

Agente::~Agente() {
  if (graca_)
    graca_->cancelar();
}

void Agente::emSegundoPlano(std::function<void()> f) {
  // A tarefa prende o agente; o grupo a solta antes de contar o fim.
  tarefas_.rodar([eu = shared_from_this(), f = std::move(f)](std::stop_token) { f(); });
}

// Like emSegundoPlano, but the task receives the group's stop token and can end early.
void Agente::rodar(std::function<void(std::stop_token)> f) {
  tarefas_.rodar([eu = shared_from_this(), f = std::move(f)](std::stop_token t) { f(t); });
}

void Agente::discarTunel(const std::string &sessao, std::int64_t canal, const std::string &lado,
                         std::stop_token parar, AoDiscar pronto) {
  dialTunel(linha_, *cfg_, sessao, canal, lado, std::move(parar), std::move(pronto));
}

void Agente::Iniciar(std::stop_token ctx) {
  // Executar receives the caller's token; the group's own token is ignored by emSegundoPlano.
  emSegundoPlano([this, ctx] { Executar(ctx); });
}

bool Agente::Terminar(Duracao limite) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  bool aTempo = tarefas_.terminar(limite);
  // A linha depois das tarefas, que ainda fecham conexões nela; parada, ela volta na hora.
  Duracao resta = std::max<Duracao>(fim - std::chrono::steady_clock::now(), 500ms);
  return linha_.terminar(resta) && aTempo;
}

// Builds a snapshot from the stored state, the configuration and the local devices. It takes mu_
// and then, through Atual, the configuration lock, so callers must hold neither.
agente::Estado Agente::Estado() const {
  std::lock_guard trava(mu_);
  agente::Estado e = estado_;
  auto [servidor, credencial, nome] = cfg_->Atual();
  e.MeuID = id_;
  e.MeuNome = nome;
  e.Papel = papel_;
  e.Servidor = servidor;
  bool achou = false;
  for (auto &no : e.Nos) {
    if (no.ID != id_)
      continue;
    achou = true;
    // Os aparelhos são os locais; do servidor só vem quem usa cada um.
    std::map<std::string, const Dispositivo *> doServidor;
    if (no.Dispositivos)
      for (const auto &d : *no.Dispositivos)
        doServidor[d.ID] = &d;
    std::optional<std::vector<Dispositivo>> mesclados;
    if (locais_) {
      mesclados = *locais_;
      // With A and B local and B and C from the server, the result is A and B, with B carrying the
      // server's user; C disappears.
      for (auto &d : *mesclados) {
        auto i = doServidor.find(d.ID);
        if (i == doServidor.end())
          continue;
        d.EmUsoPor = i->second->EmUsoPor;
        d.EmUsoPorNome = i->second->EmUsoPorNome;
      }
    }
    // doServidor points into the old list, so this replacement must come after the merge. Without
    // a local list the server's one is dropped too.
    no.Dispositivos = std::move(mesclados);
    no.Online = estado_.Conectado;
  }
  // The server's list may lack this node, as after Sair clears it. The node is then added in
  // front, so the page still shows the local devices.
  if (!achou) {
    protocolo::No eu;
    eu.ID = id_;
    eu.Nome = nome;
    eu.Papel = papel_;
    eu.Modo = modo_;
    eu.Online = estado_.Conectado;
    eu.Dispositivos = locais_;
    e.Nos.insert(e.Nos.begin(), std::move(eu));
  }
  return e;
}

void Agente::notificar() {
  if (!AoMudar)
    return;
  // The lock covers both taking the snapshot and delivering it; otherwise two threads could
  // deliver an older snapshot after a newer one. mu_ is free again when the callback runs.
  std::lock_guard trava(muNotificar_);
  AoMudar(Estado());
}

void Agente::avisar(const std::string &texto) {
  logf("aviso: {}", texto);
  {
    std::lock_guard trava(mu_);
    estado_.Aviso = texto;
    // The number grows even when the text repeats, so a reader can tell a second identical notice
    // from the first.
    estado_.AvisoNum++;
  }
  notificar();
}

// Returns false both when there is no send queue and when the queue refuses the message. True
// means queued, not sent.
bool Agente::mandar(Mensagem m) {
  std::lock_guard trava(mu_);
  return envio_ && envio_->colocar(std::move(m));
}

Erro Agente::mandarOuFalhar(Mensagem m) {
  if (!mandar(std::move(m)))
    return Erro(std::string(SemConexao));
  return {};
}

Erro Agente::Conectar(const std::string &no, const std::string &dispositivo) {
  return mandarOuFalhar({.Tipo = tipos::Conectar, .No = no, .Dispositivo = dispositivo});
}
Erro Agente::Continuar(const std::string &no, const std::string &dispositivo) {
  return mandarOuFalhar({.Tipo = tipos::Estender, .No = no, .Dispositivo = dispositivo});
}
Erro Agente::Desconectar(const std::string &no, const std::string &dispositivo) {
  return mandarOuFalhar({.Tipo = tipos::Desconectar, .No = no, .Dispositivo = dispositivo});
}
Erro Agente::Esquecer(const std::string &no) {
  return mandarOuFalhar({.Tipo = tipos::Esquecer, .No = no});
}
Erro Agente::NovoCodigo() { return mandarOuFalhar({.Tipo = tipos::NovoCodigo}); }
Erro Agente::EncerrarCliente(const std::string &no) {
  return mandarOuFalhar({.Tipo = tipos::Encerrar, .No = no});
}

Erro Agente::DefinirCodigo(const std::string &codigo) {
  // Código colado de uma mensagem pode vir com espaço sem quebra: recusado pelo servidor, ele
  // contaria como tentativa errada.
  std::string c(AparaEspacos(codigo));
  // toupper needs a value in the unsigned char range; a negative char would be undefined
  // behaviour.
  for (auto &ch : c)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Counted in bytes after trimming, so " abc1234 " has 7 and is refused here, before the stored
  // credential is replaced.
  if (c.size() < 8)
    return Erro(std::string(CodigoCurto));
  {
    std::lock_guard trava(cfg_->mu);
    cfg_->Credencial = c;
  }
  if (Erro e = cfg_->Salvar())
    return e;
  Reconectar();
  return {};
}

// The messages are only queued, and esquecerCredencial reconnects. The pause, which blocks the
// caller, gives them time to leave on the current connection.
void Agente::EncerrarAtendimento() {
  EncerrarTudo();
  mandar({.Tipo = tipos::Encerrar});
  std::this_thread::sleep_for(prazos_.saidaMensagens);
  esquecerCredencial();
}

// The technician has already ended the session, so no closing message is sent; the notice is
// published before the sessions stop.
void Agente::encerradoPeloTecnico(const std::string &texto) {
  avisar(texto);
  esquecerCredencial();
}

Erro Agente::Bloquear(const std::string &dispositivo, bool bloqueado) {
  if (Erro e = cfg_->definirBloqueio(dispositivo, bloqueado))
    return e;
  // The rescan comes after the block is stored, and a failed change returns without it.
  varrerForcado();
  return {};
}

void Agente::EncerrarTudo() {
  // mandar takes mu_ itself, so the ids are copied under the lock and the messages are queued
  // after it is released.
  std::vector<std::string> ids;
  {
    std::lock_guard trava(mu_);
    for (const auto &[d, tecnico] : compartilhado_)
      ids.push_back(d);
  }
  for (const auto &d : ids)
    mandar({.Tipo = tipos::Desconectar, .No = id_, .Dispositivo = d});
}

int Agente::SessoesAtivas() const {
  std::lock_guard trava(mu_);
  return static_cast<int>(compart_.size() + usos_.size());
}

void Agente::pararMenos(const std::set<std::string> &manter) {
  if (manter.empty()) {
    PararTudo();
    return;
  }
  // Both lists are obtained before anything is stopped, so the loops do not walk the agent's own
  // maps.
  auto [usos, comps] = sessoesLocais(manter);
  for (const auto &s : usos)
    pararUso(s);
  for (const auto &s : comps)
    pararCompartilhamento(s);
}

// Finds the sessions whose paid time still runs by the server's clock. It reads usos_ and estado_
// without locking, so the caller must hold mu_.
Agente::NoTempoPago Agente::sessoesNoTempoPago() const {
  NoTempoPago r;
  // Contas em milissegundos sobre os Tempo, que não estouram; o ajuste guardado já vem
  // limitado, e o corte aqui só garante isso.
  const auto local = protocolo::Tempo::agora();
  const std::int64_t ajuste =
      std::clamp(estado_.AjusteRelogioMs, -LimiteRelogioMs, LimiteRelogioMs);
  std::optional<std::int64_t> maiorResta;
  for (const auto &[sessao, uso] : usos_) {
    if (uso->no() == id_)
      continue;
    // O aparelho no primeiro nó com esse id que o tenha.
    const Dispositivo *d = nullptr;
    for (const auto &no : estado_.Nos) {
      if (no.ID != uso->no() || !no.Dispositivos)
        continue;
      for (const auto &x : *no.Dispositivos)
        if (x.ID == uso->dispositivo()) {
          d = &x;
          break;
        }
      if (d)
        break;
    }
    // A session counts only if the server's list shows this node as the device's user and gives a
    // paid limit.
    if (!d || d->EmUsoPor != id_ || !d->PagoAte)
      continue;
    // pago_ate menos o agora do servidor (o local mais o ajuste).
    std::int64_t resta = d->PagoAte->msDesde(local) - ajuste;
    // If the limit is 60000 ms after the local time and the server is 5000 ms ahead, 55000 ms
    // remain. At zero or below the session is not kept.
    if (resta <= 0)
      continue;
    r.manter.insert(sessao);
    // The session with the most time left sets both ate and resta: with 55000 and 20000 ms both
    // are kept, and the first one gives the limit.
    if (!maiorResta || resta > *maiorResta) {
      maiorResta = resta;
      r.ate = *d->PagoAte;
    }
  }
  // Um tempo pago absurdo conta como o maior aceito: somado ao relógio, não estoura.
  if (maiorResta)
    r.resta = std::chrono::milliseconds(std::min(*maiorResta, LimiteRelogioMs));
  // With no paid session manter stays empty, which pararMenos treats as stopping everything.
  return r;
}

} // namespace tavrel::agente

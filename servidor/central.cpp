/*
 * Keeps the live state of the accounts this instance serves: which PCs are connected, who uses
 * which device and until when it is paid. ola accepts a connection, mensagem hands its requests to
 * the handlers, and vencer renews or ends sessions whose time ran out. Opening and renewing a
 * session is decided by the database first and copied to memory after. Handlers mark what changed,
 * and descarregar turns the marks into state and balance messages at the end of the public calls.
 * No lock is taken here, so calls must not overlap.
 */
#include "servidor/central.hpp"

#include <algorithm>

#include "comum/hora.hpp"
#include "comum/log.hpp"
#include "servidor/cripto.hpp"

namespace tavrel::servidor {

namespace tipos = protocolo::tipos;
namespace codigos = protocolo::codigos;
using protocolo::Dispositivo;
using protocolo::Json;
using protocolo::Mensagem;
using protocolo::No;
using protocolo::Tempo;

namespace {

constexpr std::size_t MaxDispositivos = 256;

// Zero means no instant is known and gives a default Tempo, instead of a date at the start of the
// epoch.
Tempo tempoDe(std::int64_t ns) {
  if (ns == 0)
    return Tempo();
  return Tempo(Tempo::Nanos(std::chrono::nanoseconds(ns)));
}

std::string curto(const std::string &id) { return id.size() > 8 ? id.substr(0, 8) + "…" : id; }

Mensagem msg(std::string tipo) {
  Mensagem m;
  m.Tipo = std::move(tipo);
  return m;
}

// The ID may not be empty because it is part of the key in emUso_ and in the paid periods. The
// limits count bytes, so accented letters use up more than one.
bool dispositivoValido(const Dispositivo &d) {
  return textoValido(d.ID, 512) && !d.ID.empty() && textoValido(d.Nome, 512) &&
         textoValido(d.Descricao, 1024) && textoValido(d.Classe, 128) && textoValido(d.VID, 16) &&
         textoValido(d.PID, 16) && textoValido(d.Driver, 256) && textoValido(d.Firmware, 512);
}

} // namespace

bool noValido(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") ==
             std::string_view::npos;
}

// Without the cast to unsigned, UTF-8 bytes from 0x80 up would be negative where char is signed,
// fall below 0x20 and get accented text refused. Zero bytes, tabs and line breaks are refused as
// control characters.
bool textoValido(std::string_view t, std::size_t max) {
  if (t.size() > max)
    return false;
  return std::none_of(t.begin(), t.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool sessaoValida(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Adds the hyphen for display: ABCD1234 becomes ABCD-1234. Codes of another length are returned as
// they are.
std::string exibirCodigo(const std::string &c) {
  return c.size() == 8 ? c.substr(0, 4) + "-" + c.substr(4) : c;
}

// An empty relogio falls back to agoraNs; passing one lets the caller control time. The times
// compared with it are in nanoseconds.
Central::Central(Banco &banco, Bloqueio &bloqueio, std::int64_t renovacoes, Relogio relogio)
    : banco_(banco), bloqueio_(bloqueio), renovacoes_(renovacoes),
      agora_(relogio ? std::move(relogio) : Relogio(agoraNs)) {}

// Loads the accounts that have stored sessions, so vencer can watch them before a PC connects.
// Several sessions of one account cost one load, since carregar returns at once when the account
// is in memory.
void Central::assumirGuardadas() {
  for (auto &s : banco_.sessoes())
    carregar(s.conta);
}

std::vector<std::int64_t> Central::contas() const {
  std::vector<std::int64_t> r;
  for (auto &[id, cm] : contas_)
    r.push_back(id);
  return r;
}

// Drops the account from memory and leaves the database as it is, for the instance that takes
// over. The connections are erased here, so the saiu that follows for them finds nothing and
// doesn't load the account again.
void Central::soltar(std::int64_t conta) {
  if (contas_.erase(conta) == 0)
    return;
  for (auto il = ligacoes_.begin(); il != ligacoes_.end();) {
    if (il->second.conta != conta) {
      ++il;
      continue;
    }
    il->second.canal->fechar(FechoReconectar, "conta em outra instancia");
    il = ligacoes_.erase(il);
  }
  for (auto is = sessoes_.begin(); is != sessoes_.end();)
    is = is->second.conta == conta ? sessoes_.erase(is) : std::next(is);
  for (auto iu = emUso_.begin(); iu != emUso_.end();)
    iu = std::get<0>(iu->first) == conta ? emUso_.erase(iu) : std::next(iu);
  sujos_.erase(conta);
  saldosSujos_.erase(conta);
  logf("conta {} solta: o lar dela agora e outra instancia", conta);
}

void Central::recarregar(const std::string &sessao) {
  if (sessoes_.count(sessao) == 0)
    return;
  adotar(sessao);
  descarregar();
}

// Returns the account's state, reading nodes, paid periods and sessions from the database on first
// use. Later calls give the same object without a query, so changes made by another process don't
// show up here; adotar and sincronizar bring those in.
Central::ContaMem &Central::carregar(std::int64_t conta) {
  auto it = contas_.find(conta);
  if (it != contas_.end())
    return it->second;
  // Nodes loaded below keep ligacao at 0, that is offline, until their PC goes through ola.
  ContaMem &cm = contas_[conta];
  cm.desde = agora_();
  for (auto &g : banco_.nos(conta)) {
    NoMem n;
    n.nome = g.nome;
    n.papel = g.papel;
    n.modo = g.modo;
    n.ultimo = g.ultimoContato;
    if (g.dispositivos) {
      try {
        n.dispositivos = Json::parse(*g.dispositivos).get<std::vector<Dispositivo>>();
      } catch (const std::exception &) {
        logf("no {}: lista de dispositivos ilegivel no banco", curto(g.id));
      }
    }
    cm.nos[g.id] = std::move(n);
  }
  for (auto &p : banco_.periodos(conta))
    cm.periodos[{p.no, p.dispositivo}] = p.pagoAte;
  // Sessões de aparelho sobrevivem ao lar anterior (ou a um reinício): os túneis voltam a discar.
  for (auto &s : banco_.sessoesDaConta(conta)) {
    emUso_[{s.conta, s.no, s.dispositivo}] = s.id;
    sessoes_[s.id] = s;
  }
  return cm;
}

void Central::gravarNo(std::int64_t conta, const std::string &id, const NoMem &n) {
  NoGuardado g{conta, id, n.nome, n.papel, n.modo, n.ultimo, std::nullopt};
  if (n.dispositivos)
    g.dispositivos = protocolo::textoJSON(Json(*n.dispositivos));
  banco_.gravarNo(g);
}

// Does nothing when the account isn't loaded or the PC is offline; the message is not kept for
// later. A PC that returns learns its sessions from the reply in ola and its state from
// descarregar.
void Central::enviarNo(std::int64_t conta, const std::string &no, const Mensagem &m) {
  auto ic = contas_.find(conta);
  if (ic == contas_.end())
    return;
  auto in = ic->second.nos.find(no);
  if (in == ic->second.nos.end() || in->second.ligacao == 0)
    return;
  auto il = ligacoes_.find(in->second.ligacao);
  if (il != ligacoes_.end())
    il->second.canal->enviar(protocolo::codificar(m));
}

void Central::aviso(const Ligacao &l, std::string texto) {
  Mensagem m = msg(tipos::Aviso);
  m.Texto = std::move(texto);
  l.canal->enviar(protocolo::codificar(m));
}

std::int64_t Central::foraHa(std::int64_t conta, const std::string &no, std::int64_t agora) {
  auto &cm = carregar(conta);
  auto in = cm.nos.find(no);
  if (in == cm.nos.end())
    return agora - cm.desde;
  if (in->second.ligacao != 0)
    return 0;
  // Absence is counted from loading at the earliest, because this instance couldn't have seen the
  // PC before. If it was last seen at 10:00, the account was loaded at 10:30 and it is now 10:31,
  // the answer is one minute, not 31, so a restart doesn't end sessions at once.
  return agora - std::max(in->second.ultimo, cm.desde);
}

bool Central::online(std::int64_t conta, const std::string &no) {
  auto ic = contas_.find(conta);
  if (ic == contas_.end())
    return false;
  auto in = ic->second.nos.find(no);
  return in != ic->second.nos.end() && in->second.ligacao != 0;
}

// Reads the database at each call, since the balance can change outside this process.
std::optional<protocolo::Saldo> Central::saldo(std::int64_t conta) {
  auto c = banco_.conta(conta);
  if (!c)
    return std::nullopt;
  protocolo::Saldo s;
  s.Cobra = c->cobra;
  s.Conexoes = c->conexoes;
  s.Aparelhos = c->aparelhos;
  s.Plano = c->plano;
  s.SegundosPorConexao = c->segundos;
  return s;
}

std::optional<protocolo::InfoConta> Central::infoConta(std::int64_t conta) {
  auto c = banco_.conta(conta);
  if (!c)
    return std::nullopt;
  return protocolo::InfoConta{c->email, exibirCodigo(c->codigo)};
}

// Returns the connection's number, which the caller hands back to mensagem and saiu, or 0 when it
// was refused. The order of checks matters: a refusal decided beforehand goes out without counting
// as a wrong credential, while a missing account does count.
std::uint64_t Central::ola(std::shared_ptr<Canal> canal, const Apresentacao &a,
                           const std::string &endereco) {
  if (a.recusa) {
    Mensagem m = msg(tipos::Erro);
    m.Codigo = a.recusa->codigo;
    m.Texto = a.recusa->texto;
    canal->enviar(protocolo::codificar(m));
    canal->fechar(1000, "recusado");
    return 0;
  }
  if (!a.conta)
    return recusarCredencial(canal, a.ola, endereco);
  const protocolo::Ola &o = a.ola;
  const bool tecnico = o.Papel == protocolo::PapelTecnico;
  const std::int64_t conta = *a.conta;
  std::string tokenNovo;
  if (a.porCodigo) {
    // O cliente recebe um acesso próprio: volta sem o código, que pode ser trocado.
    tokenNovo = aleatorioHex(32);
    // The database receives the hash; the plain token leaves in r.Token below. It is tied to this
    // PC's id, which is how revogarTokensCliente can withdraw it later.
    banco_.criarToken(sha256Hex(tokenNovo), conta, o.ID);
  }

  ContaMem &cm = carregar(conta);
  NoMem &n = cm.nos[o.ID];
  if (n.ligacao != 0) {
    // O mesmo PC voltou antes de a conexão antiga cair: a nova fica.
    auto il = ligacoes_.find(n.ligacao);
    // Erasing the old connection now makes its late saiu return early. Otherwise that call would
    // be dealing with a PC that is already online again through the new one.
    if (il != ligacoes_.end()) {
      il->second.canal->fechar(1000, "substituida por uma conexao nova");
      ligacoes_.erase(il);
    }
  }
  // Numbers have to start above 0, as ligacao == 0 means offline and a return of 0 means refused.
  const std::uint64_t id = proximaLigacao_++;
  n.nome = o.Nome;
  n.papel = o.Papel;
  n.modo = o.Modo;
  n.ultimo = agora_();
  n.ligacao = id;
  gravarNo(conta, o.ID, n);
  ligacoes_[id] = Ligacao{canal, conta, o.ID, o.Papel};

  Mensagem r = msg(tipos::Ola);
  if (tecnico) {
    r.Conta = infoConta(conta);
    r.Saldo = saldo(conta);
    cm.saldoEnviado = r.Saldo;
  }
  // Lists the sessions this PC takes part in, on either side, so that it can tell which ones are
  // still valid after a reconnection.
  for (auto &[sid, s] : sessoes_) {
    if (s.conta != conta || (s.tecnico != o.ID && s.no != o.ID))
      continue;
    r.Sessoes.push_back(sid);
    if (s.tecnico == o.ID && s.naoRenova) {
      s.naoRenova = false; // entrou de novo: a renovação volta a valer
      banco_.definirNaoRenova(sid, false);
    }
  }
  r.Token = tokenNovo;
  // Goes out before marcar and descarregar can send anything, because the agent takes the first
  // message as the answer to its introduction.
  canal->enviar(protocolo::codificar(r));
  logf("no conectado: {} \"{}\" ({}) conta {} de {}", curto(o.ID), o.Nome, o.Papel, conta,
       endereco);
  marcar(conta, o.ID);
  descarregar();
  return id;
}

std::uint64_t Central::recusarCredencial(const std::shared_ptr<Canal> &canal,
                                         const protocolo::Ola &o, const std::string &endereco) {
  // No digest of the credential is passed, so repeating the same wrong one counts again each time.
  bloqueio_.falhou(endereco);
  logf("credencial recusada: {} ({}) de {}", curto(o.ID), o.Papel, endereco);
  std::string texto = "Código de atendimento inválido. Confira o código com o técnico.";
  if (o.Papel == protocolo::PapelTecnico) {
    texto = "Seu login expirou ou foi encerrado. Entre de novo na sua conta.";
    // O banco, não a memória: as sessões do técnico podem ser de contas de outra instância.
    const auto agora = agora_();
    std::vector<SessaoGuardada> doTecnico;
    for (auto &s : banco_.sessoes())
      if (s.tecnico == o.ID)
        doTecnico.push_back(std::move(s));
    if (std::any_of(doTecnico.begin(), doTecnico.end(),
                    [&](auto &s) { return s.pagoAte > agora; })) {
      // A recusa é a primeira resposta e diz ao agente que os aparelhos no tempo já pago
      // seguem: qualquer outra mensagem antes dela seria tomada por aceite.
      texto += " Os aparelhos em uso seguem conectados até o fim do tempo pago, sem renovar.";
      // One session with paid time left is enough to get here, but the mark goes on the whole
      // list, including those already past their time. Sessions held in memory are updated on the
      // spot; for the others the callback reports the change with the account and session id.
      for (auto &s : doTecnico) {
        if (s.naoRenova)
          continue;
        banco_.definirNaoRenova(s.id, true);
        if (auto is = sessoes_.find(s.id); is != sessoes_.end())
          is->second.naoRenova = true;
        else if (aoMudarSessaoAlheia)
          aoMudarSessaoAlheia(s.conta, s.id);
      }
    }
  }
  Mensagem m = msg(tipos::Erro);
  m.Codigo = codigos::CredencialInvalida;
  m.Texto = std::move(texto);
  canal->enviar(protocolo::codificar(m));
  canal->fechar(1000, "recusado");
  return 0;
}

void Central::saiu(std::uint64_t ligacao) {
  auto il = ligacoes_.find(ligacao);
  if (il == ligacoes_.end())
    return;
  Ligacao l = std::move(il->second);
  ligacoes_.erase(il);
  auto &cm = carregar(l.conta);
  auto in = cm.nos.find(l.no);
  // The connection number is compared because the PC may have come back through another one; in
  // that case it stays online and its last contact isn't touched.
  if (in != cm.nos.end() && in->second.ligacao == ligacao) {
    in->second.ligacao = 0;
    in->second.ultimo = agora_();
    gravarNo(l.conta, l.no, in->second);
    logf("no desconectado: {}", curto(l.no));
    marcar(l.conta, l.no);
  }
  descarregar();
}

void Central::fecharTodas(std::uint16_t codigo, const std::string &motivo) {
  // fechar só enfileira; saiu chega depois, pela corrotina de cada sessão.
  for (auto &[id, l] : ligacoes_)
    l.canal->fechar(codigo, motivo);
}

// Decodes one message and hands it to its handler, then sends out whatever the handler marked.
// Text that can't be decoded closes the connection. A request reserved for technicians, when sent
// by a client, matches no branch and gets the same answer as an unknown type.
void Central::mensagem(std::uint64_t ligacao, std::string_view texto) {
  auto il = ligacoes_.find(ligacao);
  if (il == ligacoes_.end())
    return;
  Ligacao &l = il->second;
  auto m = protocolo::decodificar<Mensagem>(texto);
  if (!m) {
    logf("mensagem invalida de {}: {}", curto(l.no), m.erro().texto());
    l.canal->fechar(1007, "mensagem invalida");
    return;
  }
  // Any valid message renews the last contact in memory. It reaches the database with the next
  // gravarNo, so chatty agents don't cause a write per message.
  if (auto in = carregar(l.conta).nos.find(l.no); in != carregar(l.conta).nos.end())
    in->second.ultimo = agora_();
  const bool tecnico = l.papel == protocolo::PapelTecnico;
  const std::string &t = m->Tipo;
  if (t == tipos::Dispositivos)
    dispositivos(l, *m);
  else if (t == tipos::Conectar && tecnico)
    conectar(l, *m);
  else if (t == tipos::Estender && tecnico)
    estender(l, *m);
  else if (t == tipos::Desconectar)
    desconectar(l, *m);
  else if (t == tipos::Esquecer && tecnico)
    esquecer(l, *m);
  else if (t == tipos::NovoCodigo && tecnico)
    novoCodigo(l);
  else if (t == tipos::Encerrar)
    encerrar(l, *m);
  else if (t == tipos::Falha && !tecnico)
    falha(l, *m);
  else if (t == tipos::Ola) {
    // repetido: a sessão já foi aceita
  } else {
    Mensagem e = msg(tipos::Erro);
    e.Codigo = "tipo_desconhecido";
    // The type comes from the other side, so it is echoed only when short and free of control
    // characters.
    e.Texto = "Mensagem não aceita pelo servidor: " +
              (textoValido(t, 40) ? t : std::string("(tipo invalido)"));
    l.canal->enviar(protocolo::codificar(e));
  }
  descarregar();
}

void Central::dispositivos(Ligacao &l, Mensagem &m) {
  // One invalid device refuses the whole list, and the previous list stays in force.
  if (m.Dispositivos.size() > MaxDispositivos ||
      !std::all_of(m.Dispositivos.begin(), m.Dispositivos.end(), dispositivoValido)) {
    aviso(l, "Lista de dispositivos recusada pelo servidor.");
    return;
  }
  for (auto &d : m.Dispositivos) {
    // Estes campos são do servidor; o que o agente mandar neles não vale.
    d.EmUsoPor.clear();
    d.EmUsoPorNome.clear();
    d.Recomendacao.clear();
    d.PagoAte.reset();
    d.PedeConfirmacao = false;
  }
  auto &n = carregar(l.conta).nos[l.no];
  n.dispositivos = std::move(m.Dispositivos);
  gravarNo(l.conta, l.no, n);
  marcar(l.conta, l.no);
}

// Checks run from memory to database: PC, device, current use, then plan limit. A failed check
// answers with a notice and leaves nothing changed. The check against emUso_ gives the technician
// a useful text, but the final word on a device in use comes from abrirSessao, which can still
// answer EmUso.
void Central::conectar(Ligacao &l, const Mensagem &m) {
  auto &cm = carregar(l.conta);
  auto in = cm.nos.find(m.No);
  if (in == cm.nos.end() || m.No == l.no)
    return aviso(l, "PC não encontrado nesta conta.");
  if (in->second.ligacao == 0)
    return aviso(l, "O PC \"" + in->second.nome + "\" está offline.");
  const Dispositivo *d = nullptr;
  if (in->second.dispositivos)
    for (auto &x : *in->second.dispositivos)
      if (x.ID == m.Dispositivo)
        d = &x;
  if (!d)
    return aviso(l, "Aparelho não encontrado neste PC.");
  if (d->Bloqueado)
    return aviso(l, "O cliente bloqueou este aparelho.");
  if (auto iu = emUso_.find({l.conta, m.No, m.Dispositivo}); iu != emUso_.end()) {
    auto &s = sessoes_[iu->second];
    return aviso(l, s.tecnico == l.no ? "Este aparelho já está conectado a este PC."
                                      : "O aparelho já está em uso por " + s.tecnicoNome + ".");
  }
  auto conta = banco_.conta(l.conta);
  if (!conta)
    return aviso(l, "Conta não encontrada.");
  // A limit of 0 means no limit. The count covers the whole account, not this technician: with a
  // limit of 2 and one device open on each of two PCs, a third is refused.
  if (conta->aparelhos > 0) {
    auto usados = std::count_if(sessoes_.begin(), sessoes_.end(),
                                [&](auto &kv) { return kv.second.conta == l.conta; });
    if (usados >= conta->aparelhos)
      return aviso(l, "Seu plano permite " + std::to_string(conta->aparelhos) +
                          " aparelho(s) por vez. Desconecte um para conectar outro.");
  }
  SessaoGuardada s;
  s.id = aleatorioHex(16);
  s.conta = l.conta;
  s.tecnico = l.no;
  s.tecnicoNome = cm.nos[l.no].nome;
  s.no = m.No;
  s.dispositivo = m.Dispositivo;
  // Dentro do período pago do aparelho não gasta; o banco decide e grava tudo de uma vez.
  switch (banco_.abrirSessao(s, agora_(), conta->cobra ? conta->segundos * 1'000'000'000 : 0)) {
  case Abertura::Aberta:
    break;
  case Abertura::Gastou:
    // The period is kept apart from the session, so that after a disconnection compor can still
    // show the device as paid until then.
    cm.periodos[{m.No, m.Dispositivo}] = s.pagoAte;
    marcarSaldo(l.conta);
    break;
  case Abertura::SemSaldo:
    return aviso(l, "Sem conexões no saldo. Compre mais conexões para conectar este aparelho.");
  case Abertura::EmUso:
    return aviso(l, "O aparelho já está em uso.");
  case Abertura::Falha:
    return aviso(l, TextoFalhaNoBanco);
  }
  // These two maps go together: an entry in emUso_ must point to an existing session, since compor
  // looks it up with at, which throws when it is missing. They are filled only after the database
  // has accepted.
  sessoes_[s.id] = s;
  emUso_[{l.conta, m.No, m.Dispositivo}] = s.id;

  Mensagem c = msg(tipos::Compartilhar);
  c.Sessao = s.id;
  c.Dispositivo = m.Dispositivo;
  c.Tecnico = l.no;
  enviarNo(l.conta, m.No, c);
  Mensagem u = msg(tipos::Sessao);
  u.Sessao = s.id;
  u.No = m.No;
  u.Dispositivo = m.Dispositivo;
  l.canal->enviar(protocolo::codificar(u));
  logf("sessao {} aberta: {} de {} para {}", curto(s.id), m.Dispositivo, curto(m.No), curto(l.no));
  marcar(l.conta, m.No);
}

void Central::estender(Ligacao &l, const Mensagem &m) {
  auto iu = emUso_.find({l.conta, m.No, m.Dispositivo});
  if (iu == emUso_.end() || sessoes_[iu->second].tecnico != l.no)
    return aviso(l, "Este aparelho não está conectado a este PC.");
  auto &s = sessoes_[iu->second];
  auto conta = banco_.conta(l.conta);
  // On an account that isn't charged there is no time to buy, so the request ends without a
  // notice.
  if (!conta || !conta->cobra)
    return;
  SessaoGuardada nova = s;
  // Paid time left is kept. With 3600 s per connection at 10:00, a session paid until 10:20 goes
  // to 11:20, and one that ran out at 09:50 goes to 11:00.
  nova.pagoAte = std::max(s.pagoAte, agora_()) + conta->segundos * 1'000'000'000;
  // Extending by hand counts as the confirmation: the count of automatic renewals starts over and
  // vencer may renew by itself again.
  nova.renovacoes = 0;
  nova.pedeConfirmacao = false;
  // s.pagoAte is still the old value here; passing it lets the database notice that another
  // process changed the session first. Memory changes only after Feita or Mudou.
  switch (banco_.renovarSessao(nova, s.pagoAte)) {
  case Renovacao::Feita:
    renovada(nova);
    break;
  case Renovacao::SemSaldo:
    return aviso(l, "Sem conexões no saldo para continuar usando este aparelho.");
  case Renovacao::Mudou:
    // Outro processo renovou ou encerrou agora: o técnico vê a sessão como ficou.
    adotar(nova.id);
    break;
  case Renovacao::Falha:
    return aviso(l, TextoFalhaNoBanco);
  }
}

// Finds the session by its id or, without one, by PC and device. A session of another account, or
// one this PC has no part in, leaves id empty and the request is ignored. The id is copied because
// encerrarSessao erases the entries it would point into.
void Central::desconectar(Ligacao &l, const Mensagem &m) {
  std::string id;
  if (!m.Sessao.empty()) {
    auto is = sessoes_.find(m.Sessao);
    if (is != sessoes_.end() && is->second.conta == l.conta &&
        (is->second.tecnico == l.no || is->second.no == l.no))
      id = m.Sessao;
  } else if (auto iu = emUso_.find({l.conta, m.No, m.Dispositivo}); iu != emUso_.end()) {
    auto &s = sessoes_[iu->second];
    // Quem usa o aparelho, ou o próprio PC do aparelho, pode encerrar.
    if (s.tecnico == l.no || s.no == l.no)
      id = iu->second;
  }
  if (!id.empty())
    encerrarSessao(id);
}

void Central::esquecer(Ligacao &l, const Mensagem &m) {
  auto &cm = carregar(l.conta);
  auto in = cm.nos.find(m.No);
  if (in == cm.nos.end() || m.No == l.no)
    return;
  if (in->second.ligacao != 0)
    return aviso(l, "Só é possível esquecer um PC que está offline.");
  // Sessions end first, while the node is still in memory and the other PC can be told. The tokens
  // and the stored node go after that, and the paid periods follow, so none is left pointing at a
  // forgotten PC.
  encerrarSessoesDoNo(l.conta, m.No);
  banco_.revogarTokensCliente(l.conta, m.No);
  banco_.apagarNo(l.conta, m.No);
  for (auto ip = cm.periodos.begin(); ip != cm.periodos.end();)
    ip = ip->first.first == m.No ? cm.periodos.erase(ip) : std::next(ip);
  cm.nos.erase(in);
  marcar(l.conta);
}

void Central::novoCodigo(Ligacao &l) {
  // Repete no caso raríssimo de colidir com o código de outra conta.
  for (int i = 0; i < 5; ++i)
    if (banco_.definirCodigo(l.conta, normalizarCodigo(servidor::novoCodigo())))
      break;
  // infoConta reads the code back from the database, so technicians see what was really stored: if
  // all five tries failed, that is still the old one.
  Mensagem c = msg(tipos::Conta);
  c.Conta = infoConta(l.conta);
  for (auto &[id, n] : carregar(l.conta).nos)
    if (n.papel == protocolo::PapelTecnico)
      enviarNo(l.conta, id, c);
}

void Central::encerrar(Ligacao &l, const Mensagem &m) {
  // A client can end just its own service, whatever m.No says; a technician names the client. The
  // role check below keeps a technician's PC from being ended this way.
  std::string cliente = l.papel == protocolo::PapelTecnico ? m.No : l.no;
  auto &cm = carregar(l.conta);
  auto in = cm.nos.find(cliente);
  if (in == cm.nos.end() || in->second.papel != protocolo::PapelCliente)
    return;
  // Access is withdrawn before the sessions and the connection end, so the client can't come back
  // with its old token in between.
  banco_.revogarTokensCliente(l.conta, cliente);
  encerrarSessoesDoNo(l.conta, cliente);
  logf("atendimento encerrado: {}", curto(cliente));
  if (cliente != l.no && in->second.ligacao != 0) {
    Mensagem e = msg(tipos::Encerrar);
    e.Texto = "O técnico encerrou o atendimento.";
    enviarNo(l.conta, cliente, e);
    // O cliente perde o acesso: a conexão fecha depois que o aviso sair.
    auto il = ligacoes_.find(in->second.ligacao);
    if (il != ligacoes_.end())
      il->second.canal->fechar(1000, "atendimento encerrado");
  }
}

void Central::falha(Ligacao &l, const Mensagem &m) {
  auto is = sessoes_.find(m.Sessao);
  if (is == sessoes_.end() || is->second.conta != l.conta || is->second.no != l.no)
    return;
  // A copy, not a reference: the session is erased by encerrarSessao, which still needs the id it
  // was given.
  const auto s = is->second;
  std::string motivo = textoValido(m.Texto, 600) ? m.Texto : std::string("erro no cliente");
  Mensagem a = msg(tipos::Aviso);
  a.Texto =
      "Não foi possível compartilhar " + nomeAparelho(s.conta, s.no, s.dispositivo) + ": " + motivo;
  enviarNo(s.conta, s.tecnico, a);
  logf("sessao {}: falha no cliente: {}", curto(s.id), motivo);
  encerrarSessao(s.id);
}

// Falls back to the device's id when the list is missing, the device has left it or its name is
// empty, so notices have something to show.
std::string Central::nomeAparelho(std::int64_t conta, const std::string &no,
                                  const std::string &disp) {
  auto &cm = carregar(conta);
  auto in = cm.nos.find(no);
  if (in != cm.nos.end() && in->second.dispositivos)
    for (auto &d : *in->second.dispositivos)
      if (d.ID == disp && !d.Nome.empty())
        return d.Nome;
  return disp;
}

// Copies a renewal the database has confirmed into memory: session, paid period and the marks for
// the new balance and state. Call it only after Feita.
void Central::renovada(const SessaoGuardada &nova) {
  sessoes_[nova.id] = nova;
  carregar(nova.conta).periodos[{nova.no, nova.dispositivo}] = nova.pagoAte;
  marcarSaldo(nova.conta);
  marcar(nova.conta, nova.no);
}

// Brings memory in line with a session changed elsewhere. If the database no longer has it, it
// ends here too, with the usual messages to both PCs. A pagoAte of 0 carries no paid period, so
// none is recorded.
void Central::adotar(const std::string &id) {
  auto g = banco_.sessao(id);
  if (!g)
    return encerrarSessao(id);
  logf("sessao {}: mudou em outro processo", curto(id));
  sessoes_[id] = *g;
  if (g->pagoAte != 0)
    carregar(g->conta).periodos[{g->no, g->dispositivo}] = g->pagoAte;
  marcarSaldo(g->conta);
  marcar(g->conta, g->no);
}

// Ends a session in memory, in the database and on both PCs; an unknown id does nothing, so a
// second call is harmless. Callers must pass an id they own, not a reference to a key of sessoes_
// or a value of emUso_, because it is still used after those entries are erased. The paid period
// stays, and connecting again within it doesn't spend.
void Central::encerrarSessao(const std::string &id) {
  auto is = sessoes_.find(id);
  if (is == sessoes_.end())
    return;
  const SessaoGuardada s = std::move(is->second);
  sessoes_.erase(is);
  emUso_.erase({s.conta, s.no, s.dispositivo});
  banco_.apagarSessao(id);
  Mensagem p = msg(tipos::Parar);
  p.Sessao = s.id;
  p.No = s.no;
  p.Dispositivo = s.dispositivo;
  enviarNo(s.conta, s.tecnico, p);
  enviarNo(s.conta, s.no, p);
  logf("sessao {} encerrada", curto(s.id));
  if (aoEncerrarSessao)
    aoEncerrarSessao(s.id);
  marcar(s.conta, s.no);
}

void Central::encerrarSessoesDoNo(std::int64_t conta, const std::string &no) {
  // The ids are gathered first because encerrarSessao erases from sessoes_, which would break the
  // loop over it.
  std::vector<std::string> ids;
  for (auto &[id, s] : sessoes_)
    if (s.conta == conta && (s.no == no || s.tecnico == no))
      ids.push_back(id);
  for (auto &id : ids)
    encerrarSessao(id);
}

// Passes the tunnel's channel on to the PC that has the device, so it can open its side. With the
// session gone or that PC offline, nothing is sent.
void Central::tunelDoTecnico(const std::string &sessao, std::int64_t canal) {
  auto is = sessoes_.find(sessao);
  if (is == sessoes_.end())
    return;
  Mensagem t = msg(tipos::Tunel);
  t.Sessao = sessao;
  t.Canal = canal;
  enviarNo(is->second.conta, is->second.no, t);
}

// Sorts the sessions into two lists before changing any, then ends the abandoned ones and renews
// or ends the expired ones. A pagoAte of 0 doesn't expire by time, but such a session still ends
// when both PCs stay away longer than GracaNs.
void Central::vencer() {
  const auto agora = agora_();
  std::vector<std::string> abandonadas, vencidas;
  for (auto &[id, s] : sessoes_) {
    // Os dois PCs fora além da carência: os agentes já pararam o aparelho (cobrado ou não).
    if (foraHa(s.conta, s.tecnico, agora) > GracaNs && foraHa(s.conta, s.no, agora) > GracaNs)
      abandonadas.push_back(id);
    else if (s.pagoAte != 0 && s.pagoAte <= agora)
      vencidas.push_back(id);
  }
  for (auto &id : abandonadas) {
    logf("sessao {}: tecnico e cliente fora por mais de {}s", curto(id), GracaNs / 1'000'000'000);
    encerrarSessao(id);
  }
  for (auto &id : vencidas) {
    auto &s = sessoes_[id];
    auto conta = banco_.conta(s.conta);
    if (conta && !conta->cobra) {
      s.pagoAte = 0; // a conta deixou de ser cobrada
      banco_.deixarDeCobrar(id);
      marcar(s.conta, s.no);
      continue;
    }
    const bool tecOnline = online(s.conta, s.tecnico);
    const bool renovavel = conta && !s.pedeConfirmacao && !s.naoRenova;
    // Renova sozinho enquanto o técnico usa, há saldo e não falta confirmação.
    if (renovavel && tecOnline) {
      SessaoGuardada nova = s;
      const auto periodo = conta->segundos * 1'000'000'000;
      nova.pagoAte += periodo;
      // With one-hour periods, a session paid until 12:00 and checked at 12:00:05 goes to 13:00,
      // with no seconds lost. If the check comes at 14:30, 13:00 is already past, so the new end
      // is 15:30 and a single period is spent.
      if (nova.pagoAte <= agora)
        nova.pagoAte = agora + periodo; // o servidor ficou parado além do período
      // With renovacoes_ at 3, the third renewal in a row still goes through and sets the flag.
      // When that period ends, the session is no longer renewable and closes, unless estender has
      // cleared the flag in the meantime.
      if (++nova.renovacoes >= renovacoes_)
        nova.pedeConfirmacao = true;
      const auto r = banco_.renovarSessao(nova, s.pagoAte);
      if (r == Renovacao::Feita) {
        renovada(nova);
        logf("sessao {} renovada ({} seguida(s))", curto(id), nova.renovacoes);
        continue;
      }
      if (r == Renovacao::Mudou) {
        adotar(id);
        continue;
      }
      if (r == Renovacao::Falha) {
        logf("sessao {}: renovacao adiada por falha no banco", curto(id));
        continue; // tenta de novo na próxima volta, sem derrubar o que o técnico pagou
      }
    }
    // O técnico caiu há pouco: o agente dele segura o aparelho pela carência. A sessão espera
    // a volta para renovar (sem gastar antes) e só acaba quando a carência passa.
    if (renovavel && !tecOnline && conta->conexoes > 0 &&
        foraHa(s.conta, s.tecnico, agora) <= GracaNs)
      continue;
    // A renewal refused for lack of balance falls through to this point, together with sessions
    // that were waiting for confirmation. The notice goes before encerrarSessao so the technician
    // reads the reason ahead of the stop message.
    if (tecOnline) {
      Mensagem a = msg(tipos::Aviso);
      const std::string nome = nomeAparelho(s.conta, s.no, s.dispositivo);
      a.Texto = s.pedeConfirmacao
                    ? "O tempo pago de " + nome + " acabou sem confirmação: aparelho desconectado."
                    : "O tempo pago de " + nome +
                          " acabou e não há conexões no saldo: aparelho desconectado.";
      enviarNo(s.conta, s.tecnico, a);
    }
    encerrarSessao(id);
  }
  descarregar();
}

void Central::sincronizar() {
  for (auto &[conta, cm] : contas_) {
    bool tecnicoOnline = std::any_of(cm.nos.begin(), cm.nos.end(), [](auto &kv) {
      return kv.second.ligacao != 0 && kv.second.papel == protocolo::PapelTecnico;
    });
    // Compares the database with the balance last sent, which catches purchases or plan changes
    // made outside this process. Accounts with no technician connected skip the query, as ola
    // sends a fresh balance anyway.
    if (tecnicoOnline && saldo(conta) != cm.saldoEnviado)
      marcarSaldo(conta);
  }
  descarregar();
}

// The set merges repeated marks, so several changes to one PC within a call lead to a single state
// message.
void Central::marcar(std::int64_t conta, const std::string &no) { sujos_[conta].insert(no); }

// Builds the public view of a PC from its node, adding to the devices who uses them and until when
// they are paid. A device in use takes its time from the session; a free one from the account's
// paid periods, if still running.
No Central::compor(std::int64_t conta, const std::string &id, const NoMem &n, const ContaMem &cm,
                   std::int64_t agora) {
  No r;
  r.ID = id;
  r.Nome = n.nome;
  r.Papel = n.papel;
  r.Modo = n.modo;
  r.Online = n.ligacao != 0;
  r.UltimoContato = tempoDe(n.ultimo);
  if (n.dispositivos) {
    r.Dispositivos = *n.dispositivos;
    for (auto &d : *r.Dispositivos) {
      auto iu = emUso_.find({conta, id, d.ID});
      if (iu != emUso_.end()) {
        const auto &s = sessoes_.at(iu->second);
        d.EmUsoPor = s.tecnico;
        auto it = cm.nos.find(s.tecnico);
        // The technician's current name wins; the one stored in the session serves when that PC is
        // no longer in the account.
        d.EmUsoPorNome = it != cm.nos.end() ? it->second.nome : s.tecnicoNome;
        if (s.pagoAte != 0)
          d.PagoAte = tempoDe(s.pagoAte);
        d.PedeConfirmacao = s.pedeConfirmacao;
      } else if (auto ip = cm.periodos.find({id, d.ID});
                 ip != cm.periodos.end() && ip->second > agora) {
        d.PagoAte = tempoDe(ip->second); // livre, mas conectar de novo não gasta
      }
    }
  }
  return r;
}

// Sends what was marked since the last call, balances before states. Balances go to connected
// technicians. A marked account sends its full state to connected technicians, while a client gets
// a message only when its own PC is marked.
void Central::descarregar() {
  auto saldos = std::move(saldosSujos_);
  // A moved-from set has no guaranteed content, so clear makes sure old marks aren't sent twice.
  saldosSujos_.clear();
  for (auto conta : saldos) {
    auto ic = contas_.find(conta);
    if (ic == contas_.end())
      continue;
    Mensagem m = msg(tipos::Saldo);
    m.Saldo = saldo(conta);
    // Remembered so that sincronizar has something to compare with and doesn't send the same
    // balance again.
    ic->second.saldoEnviado = m.Saldo;
    for (auto &[id, n] : ic->second.nos)
      if (n.ligacao != 0 && n.papel == protocolo::PapelTecnico)
        enviarNo(conta, id, m);
  }
  auto sujos = std::move(sujos_);
  sujos_.clear();
  const auto agora = agora_();
  for (auto &[conta, nos] : sujos) {
    auto ic = contas_.find(conta);
    if (ic == contas_.end())
      continue;
    const ContaMem &cm = ic->second;
    // An empty id among the marks stands for the whole account and makes its connected clients get
    // their state too.
    const bool todos = nos.count("") != 0;
    std::string paraTecnicos; // o mesmo texto serve a todos os técnicos da conta
    for (auto &[id, n] : cm.nos) {
      if (n.ligacao == 0)
        continue;
      auto il = ligacoes_.find(n.ligacao);
      if (il == ligacoes_.end())
        continue;
      Mensagem e = msg(tipos::Estado);
      e.Agora = tempoDe(agora);
      if (n.papel == protocolo::PapelTecnico) {
        if (paraTecnicos.empty()) {
          // Sorts pointers, so the nodes with their device lists aren't copied just to be put in
          // order. They stay valid because cm isn't changed in this loop.
          std::vector<std::pair<const std::string *, const NoMem *>> ordem;
          for (auto &[i, x] : cm.nos)
            ordem.push_back({&i, &x});
          // Técnicos primeiro, depois clientes; cada grupo por nome.
          std::stable_sort(ordem.begin(), ordem.end(), [](auto &a, auto &b) {
            bool ta = a.second->papel == protocolo::PapelTecnico;
            bool tb = b.second->papel == protocolo::PapelTecnico;
            if (ta != tb)
              return ta;
            return a.second->nome < b.second->nome;
          });
          for (auto &[i, x] : ordem)
            e.Nos.push_back(compor(conta, *i, *x, cm, agora));
          paraTecnicos = protocolo::codificar(e);
        }
        il->second.canal->enviar(paraTecnicos);
      } else if (todos || nos.count(id)) {
        // O cliente vê só o próprio PC: os outros clientes da conta não são da conta dele.
        e.Nos.push_back(compor(conta, id, n, cm, agora));
        il->second.canal->enviar(protocolo::codificar(e));
      }
    }
  }
}

} // namespace tavrel::servidor

#include "retomavel/fluxo.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "comum/fio.hpp"
#include "comum/hora.hpp"
#include "retomavel/erros.hpp"

namespace tavrel::retomavel {

namespace {

// O tempo para o protocolo: o monótono e o de parede em nanossegundos desde 1970 (pings e
// pongs comparam relógios assim).
Momento agora() { return {Relogio::now(), static_cast<std::uint64_t>(agoraNs())}; }

} // namespace

std::shared_ptr<Fluxo> Fluxo::Novo(Duracao tolerancia, Tempos tempos, Agenda *agenda) {
  std::shared_ptr<Fluxo> f(new Fluxo(tolerancia, tempos));
  // O tique do transporte que entrega sai daqui: o período serve aos dois.
  const Duracao periodo = std::min(tempos.vigia, tempos.tique);
  if (agenda) {
    agenda->aCada(periodo, [fraco = std::weak_ptr<Fluxo>(f)] {
      auto eu = fraco.lock();
      return eu && eu->periodico();
    });
  } else {
    f->vigia_ = std::jthread(noFio([eu = f.get(), periodo](std::stop_token parar) {
      while (dormir(periodo, parar) && eu->periodico()) {
      }
    }));
  }
  return f;
}

Fluxo::Fluxo(Duracao tolerancia, Tempos tempos)
    : tempos_(tempos), nucleo_(tolerancia, tempos.prazoLeitura, Relogio::now()) {}

Fluxo::~Fluxo() {
  encerrar(errFluxoEncerrado(), true);
  vigia_.request_stop();
  if (vigia_.joinable())
    vigia_.join();
  std::vector<Tarefa> todas;
  {
    std::lock_guard trava(muTarefas_);
    todas.swap(tarefas_);
  }
  for (auto &t : todas)
    t.th.request_stop();
}

Resultado<std::uint64_t> Fluxo::abrirAperto(const std::shared_ptr<Transporte> &t) {
  std::uint64_t g = 0, recebidos = 0;
  std::shared_ptr<Transporte> antigo;
  std::shared_ptr<Despertador> escritorAntigo;
  {
    std::unique_lock trava(mu_);
    if (nucleo_.Fim()) {
      Erro e = nucleo_.Fim();
      trava.unlock();
      t->Fechar();
      return e;
    }
    if (transporte_) {
      // Desliga de verdade: um aperto que falhe depois não pode deixar o fluxo parecendo
      // ligado a um transporte fechado (o vigia da tolerância nunca dispararia).
      antigo = std::move(transporte_);
      escritorAntigo = std::move(escreveu_);
      nucleo_.Perder(Relogio::now());
    }
    g = ++geracao_;
    recebidos = nucleo_.Recebidos();
  }
  if (antigo) {
    antigo->Fechar();
    escritorAntigo->sinalizar();
  }
  if (auto e = escreverQuadro(*t, quadroAperto, u64(recebidos))) {
    t->Fechar();
    return e;
  }
  return g;
}

Resultado<Fluxo::Vinculo> Fluxo::ligar(const std::shared_ptr<Transporte> &t, std::uint64_t g,
                                       std::span<const std::uint8_t> aperto) {
  Vinculo v{t, std::make_shared<Despertador>(), g};
  std::function<void()> liberou;
  {
    std::unique_lock trava(mu_);
    if (geracao_ != g || nucleo_.Fim()) {
      trava.unlock();
      t->Fechar();
      return Erro(std::string(textoSubstituido));
    }
    if (Erro e = nucleo_.Retomar(lerU64(aperto), Relogio::now())) {
      Fim f = aposFim();
      trava.unlock();
      t->Fechar();
      concluirFim(std::move(f));
      return e;
    }
    // A contagem do par confirmou bytes: quem espera para escrever talvez possa seguir.
    cond_.notify_all();
    if (nucleo_.Pendentes() <= limitePendente)
      liberou = std::move(aoLiberar_);
    transporte_ = t;
    entrega_ = false;
    escreveu_ = v.acordar;
  }
  soltarAperto(t);
  if (liberou)
    liberou();
  return v;
}

Erro Fluxo::Conectar(std::shared_ptr<Transporte> t) {
  t->Prazo(Relogio::now() + tempos_.prazoAperto);
  auto g = abrirAperto(t);
  if (!g)
    return g.erro();
  auto leitor = std::make_unique<LeitorBuffer>(t);
  auto q = lerQuadro(*leitor);
  if (!q) {
    t->Fechar();
    return q.erro();
  }
  if (q->tipo != quadroAperto || q->carga.size() != 8) {
    t->Fechar();
    return Erro(std::string(textoApertoInvalido));
  }
  t->Prazo(Instante{});
  auto v = ligar(t, *g, q->carga);
  if (!v)
    return v.erro();
  iniciarTarefas(*v, std::move(leitor));
  v->acordar->sinalizar();
  return {};
}

void Fluxo::ConectarSemEsperar(std::shared_ptr<Transporte> t, std::function<void(Erro)> pronto) {
  auto g = abrirAperto(t);
  if (!g)
    return pronto(g.erro());
  std::shared_ptr<Transporte> outro; // um aperto anterior ainda em curso perde a vez
  {
    std::lock_guard trava(mu_);
    outro = std::exchange(apertando_, t);
  }
  if (outro)
    outro->Fechar();
  // O aperto do par chega no que o transporte entrega, em qualquer fragmentação; depois dele,
  // tudo vai para receber. As entregas vêm em ordem, uma de cada vez; a queda pode vir de
  // quem chama (transporte já fechado), por isso a trava curta no aperto.
  struct Aperto {
    std::mutex mu;
    std::function<void(Erro)> pronto; // vazio depois de decidido
    Bytes chegou;
    std::atomic<bool> ligado{false};
    void decidir(Erro e) {
      std::function<void(Erro)> p;
      {
        std::lock_guard trava(mu);
        p = std::move(pronto);
        pronto = nullptr;
      }
      if (p)
        p(std::move(e));
    }
  };
  auto a = std::make_shared<Aperto>();
  a->pronto = std::move(pronto);
  std::weak_ptr<Transporte> fracoT = t;
  auto aoReceber = [fraco = weak_from_this(), fracoT, g = *g, a](std::span<const std::uint8_t> b) {
    auto eu = fraco.lock();
    if (!eu)
      return;
    if (a->ligado.load(std::memory_order_acquire)) {
      eu->receber(g, fracoT, b);
      return;
    }
    auto t = fracoT.lock();
    if (!t)
      return;
    a->chegou.insert(a->chegou.end(), b.begin(), b.end());
    auto q = quadroNoComeco(a->chegou);
    if (q && q->empty())
      return; // o aperto ainda não chegou inteiro
    Erro e = q ? Erro{} : q.erro();
    std::span<const std::uint8_t> carga;
    if (!e) {
      carga = q->subspan(tamCabecalho);
      if ((*q)[0] != quadroAperto || carga.size() != 8)
        e = Erro(std::string(textoApertoInvalido));
    }
    if (e) {
      t->Fechar();
      eu->soltarAperto(t);
      return a->decidir(std::move(e));
    }
    const std::size_t usados = q->size();
    auto v = eu->ligar(t, g, carga);
    if (!v) {
      eu->soltarAperto(t);
      return a->decidir(v.erro());
    }
    a->ligado.store(true, std::memory_order_release);
    Bytes resto(a->chegou.begin() + static_cast<std::ptrdiff_t>(usados), a->chegou.end());
    Bytes().swap(a->chegou);
    if (eu->receber(g, fracoT, resto))
      eu->ligarEntrega(*v);
    a->decidir({});
  };
  auto aoCair = [fraco = weak_from_this(), fracoT, g = *g, a](Erro e) {
    auto eu = fraco.lock();
    auto t = fracoT.lock();
    if (!a->ligado.load(std::memory_order_acquire)) {
      if (eu && t)
        eu->soltarAperto(t);
      return a->decidir(std::move(e));
    }
    if (eu && t)
      eu->perdeuTransporte(t, g);
  };
  if (!t->Entregar(std::move(aoReceber), std::move(aoCair))) {
    t->Fechar();
    soltarAperto(t);
    a->decidir(Erro("transporte sem entrega"));
  }
}

void Fluxo::soltarAperto(const std::shared_ptr<Transporte> &t) {
  std::shared_ptr<Transporte> solto; // antes da trava: solto fora dela
  std::lock_guard trava(mu_);
  if (apertando_ == t)
    solto = std::move(apertando_);
}

void Fluxo::iniciarTarefas(const Vinculo &v, std::unique_ptr<LeitorBuffer> r) {
  std::vector<Tarefa> velhas;
  {
    std::lock_guard trava(muTarefas_);
    auto corte = std::stable_partition(tarefas_.begin(), tarefas_.end(),
                                       [&](const Tarefa &t) { return t.g >= v.g; });
    std::move(corte, tarefas_.end(), std::back_inserter(velhas));
    tarefas_.erase(corte, tarefas_.end());
  }
  // As tarefas velhas já têm o transporte fechado e terminam logo; o pedido de parada tira o
  // escritor da espera pelo tique.
  for (auto &t : velhas)
    t.th.request_stop();
  // Com entrega, a linha de E/S do transporte trata o que chega; o que o aperto de mão já
  // leu vai antes. As funções seguram o transporte só de forma fraca: ele as guarda.
  std::weak_ptr<Transporte> fracoT = v.t;
  bool vivo = receber(v.g, fracoT, r->Restante());
  r->Consumir(r->Restante().size());
  if (!vivo)
    return;
  bool entrega = v.t->Entregar(
      [fraco = weak_from_this(), fracoT, g = v.g](std::span<const std::uint8_t> b) {
        if (auto eu = fraco.lock())
          eu->receber(g, fracoT, b);
      },
      [fraco = weak_from_this(), fracoT, g = v.g](Erro) {
        auto eu = fraco.lock();
        auto t = fracoT.lock();
        if (eu && t)
          eu->perdeuTransporte(t, g);
      });
  if (entrega)
    return ligarEntrega(v);
  std::lock_guard trava(muTarefas_);
  tarefas_.push_back(
      {v.g, std::jthread(noFio([this, v](std::stop_token parar) { escrever(v, parar); }))});
  tarefas_.push_back(
      {v.g, std::jthread(noFio([this, v, r = std::move(r)]() mutable { ler(v, std::move(r)); }))});
}

void Fluxo::ligarEntrega(const Vinculo &v) {
  // Sem escritor: o que ficou pendente (a retomada) sai daqui, o resto sai de quem escreve ou
  // recebe, e o tique do periódico.
  std::unique_lock trava(mu_);
  if (geracao_ != v.g)
    return;
  entrega_ = true;
  proximoTique_ = Relogio::now() + tempos_.tique;
  Lote lote;
  escoar(trava, v, lote);
}

void Fluxo::escoar(std::unique_lock<std::mutex> &trava, const Vinculo &v, Lote &lote) {
  // Quem já escreve nesta geração verá o que chegou enquanto isso: a ordem dos quadros de
  // dados é a de uma só tarefa.
  if (escritorG_ == v.g)
    return;
  escritorG_ = v.g;
  Erro falha;
  while (vigente(v) && nucleo_.Montar(lote)) {
    trava.unlock();
    falha = lote.escrever(*v.t, tempos_.prazoEscrita);
    trava.lock();
    lote.limpar();
    if (falha)
      break;
  }
  if (escritorG_ == v.g)
    escritorG_ = 0;
  if (falha) {
    trava.unlock();
    perdeuTransporte(v.t, v.g);
    trava.lock();
  }
}

void Fluxo::escrever(Vinculo v, std::stop_token parar) {
  Lote lote;
  auto proximoTique = Relogio::now() + tempos_.tique;
  for (;;) {
    {
      std::unique_lock trava(mu_);
      escoar(trava, v, lote);
      if (!vigente(v))
        return;
    }

    // O tique vem primeiro quando já venceu: sob carga contínua, despertares sem fim não
    // podem calar a confirmação e o ping periódicos.
    auto hora = Relogio::now();
    bool acordado = false;
    if (hora < proximoTique) {
      acordado = v.acordar->esperar(proximoTique - hora, parar);
      if (parar.stop_requested())
        return;
    }
    if (acordado)
      continue;

    proximoTique += tempos_.tique;
    if (proximoTique <= Relogio::now())
      proximoTique = Relogio::now() + tempos_.tique;
    {
      std::lock_guard trava(mu_);
      if (!vigente(v))
        return;
      nucleo_.Tique(lote, agora());
    }
    // O tique não vê o pendente: o lote não segura bloco nenhum da fila.
    Erro falha = lote.escrever(*v.t, tempos_.prazoEscrita);
    lote.limpar();
    if (falha) {
      perdeuTransporte(v.t, v.g);
      return;
    }
  }
}

void Fluxo::ler(Vinculo v, std::unique_ptr<LeitorBuffer> r) {
  std::weak_ptr<Transporte> fracoT = v.t;
  // Do tamanho do buffer do leitor: com ele vazio, as leituras vêm direto para cá.
  Bytes buf(LeitorBuffer::tamBuffer);
  for (;;) {
    v.t->PrazoLeitura(Relogio::now() + tempos_.prazoLeitura);
    auto n = r->Ler(buf);
    if (!n) {
      perdeuTransporte(v.t, v.g);
      return;
    }
    if (!receber(v.g, fracoT, std::span(buf).first(*n)))
      return;
  }
}

bool Fluxo::receber(std::uint64_t g, const std::weak_ptr<Transporte> &t,
                    std::span<const std::uint8_t> chegou) {
  Fim fim;
  std::shared_ptr<Transporte> caido;
  std::shared_ptr<Despertador> escritor;
  Vinculo v; // fora da trava, como em Write
  std::function<void()> liberou;
  {
    std::unique_lock trava(mu_);
    if (geracao_ != g)
      return false;
    const Efeitos &ef = nucleo_.Receber(chegou, agora());
    for (auto dados : ef.entregar)
      entregar(dados);
    if (ef.liberou) {
      cond_.notify_all();
      liberou = std::move(aoLiberar_);
    }
    // Copiado antes de depois_, que solta a trava.
    const bool encerrou = ef.encerrou, queda = static_cast<bool>(ef.queda),
               responder = ef.responder;
    if (encerrou) {
      fim = aposFim();
    } else if (queda) {
      caido = t.lock();
      if (caido)
        escritor = soltarTravado(caido, g);
    }
    // As respostas que depois_ escrever levam a confirmação junto.
    fimDaRemessa(trava);
    if (!encerrou && !queda && responder) {
      // Com entrega, a confirmação e os pongs saem daqui mesmo, sem acordar o escritor.
      if (transporte_ && entrega_ && geracao_ == g) {
        v = {transporte_, escreveu_, geracao_};
        Lote lote;
        escoar(trava, v, lote);
      } else {
        acordarEscritor();
      }
    }
  }
  if (liberou)
    liberou();
  if (fim.encerrou) {
    concluirFim(std::move(fim));
    return false;
  }
  if (caido) {
    caido->Fechar();
    if (escritor) {
      escritor->sinalizar();
      avisarQueda();
    }
    return false;
  }
  return true;
}

void Fluxo::entregar(std::span<const std::uint8_t> dados) {
  if (direto_ && entrada_.vazio() && !naMao_) {
    dados = dados.subspan(std::min(direto_(dados), dados.size()));
    entregou_ = true;
  }
  if (dados.empty())
    return;
  // Só um Read esperando (entrada vazia) precisa ser acordado.
  if (entrada_.vazio())
    cond_.notify_all();
  entrada_.acrescentar(dados);
}

void Fluxo::fimDaRemessa(std::unique_lock<std::mutex> &trava) {
  if (!std::exchange(entregou_, false) || !depois_)
    return;
  auto d = depois_;
  ++depoisRodando_;
  trava.unlock();
  d([this](std::span<const std::uint8_t> b) { return enfileirar(b, false); });
  d = nullptr; // solto fora da trava
  trava.lock();
  if (--depoisRodando_ == 0)
    semDepois_.notify_all();
}

std::shared_ptr<Despertador> Fluxo::soltarTravado(const std::shared_ptr<Transporte> &t,
                                                  std::uint64_t g) {
  if (g != geracao_ || transporte_ != t)
    return nullptr;
  transporte_.reset();
  nucleo_.Perder(Relogio::now());
  return std::move(escreveu_);
}

void Fluxo::perdeuTransporte(const std::shared_ptr<Transporte> &t, std::uint64_t g) {
  t->Fechar();
  std::shared_ptr<Despertador> escritor;
  {
    std::lock_guard trava(mu_);
    escritor = soltarTravado(t, g);
  }
  if (!escritor)
    return;
  // Tira o escritor da espera: o transporte dele já era.
  escritor->sinalizar();
  avisarQueda();
}

bool Fluxo::periodico() {
  Vinculo v; // fora da trava, como em Write
  Lote lote;
  {
    std::unique_lock trava(mu_);
    if (nucleo_.Fim())
      return false;
    const auto hora = Relogio::now();
    switch (nucleo_.Vigiar(hora)) {
    case Vigilia::nada:
      break;
    case Vigilia::encerrou: {
      Fim f = aposFim();
      trava.unlock();
      concluirFim(std::move(f));
      return false;
    }
    case Vigilia::derrubar: {
      auto t = transporte_;
      auto g = geracao_;
      trava.unlock();
      if (t)
        perdeuTransporte(t, g);
      return true;
    }
    }
    if (!transporte_ || !entrega_ || hora < proximoTique_)
      return true;
    proximoTique_ = hora + tempos_.tique;
    nucleo_.Tique(lote, agora());
    v = {transporte_, escreveu_, geracao_};
  }
  // O tique não vê o pendente: o lote não segura bloco nenhum da fila.
  if (lote.escrever(*v.t, tempos_.prazoEscrita))
    perdeuTransporte(v.t, v.g);
  return true;
}

Fluxo::Fim Fluxo::aposFim() {
  Fim f{true,
        std::move(transporte_),
        {},
        std::move(aoLiberar_),
        std::move(aoEncerrar_),
        std::move(apertando_)};
  ++geracao_;
  if (escreveu_)
    escreveu_->sinalizar();
  escreveu_.reset();
  cond_.notify_all();
  return f;
}

void Fluxo::concluirFim(Fim f) {
  if (!f.encerrou)
    return;
  if (f.t) {
    if (!f.aviso.vazio() && !f.aviso.escrever(*f.t, tempos_.prazoAviso))
      f.t->Encerrar();
    else
      f.t->Fechar();
  }
  if (f.apertando)
    f.apertando->Fechar();
  avisarQueda();
  if (f.aoLiberar)
    f.aoLiberar();
  if (f.aoEncerrar)
    f.aoEncerrar();
}

void Fluxo::encerrar(Erro err, bool avisar) {
  Fim f;
  {
    std::lock_guard trava(mu_);
    Lote aviso;
    if (!nucleo_.Encerrar(std::move(err), avisar ? &aviso : nullptr))
      return;
    f = aposFim();
    f.aviso = std::move(aviso);
  }
  concluirFim(std::move(f));
}

void Fluxo::acordarEscritor() {
  if (escreveu_)
    escreveu_->sinalizar();
}

Resultado<std::size_t> Fluxo::Read(std::span<std::uint8_t> destino) {
  if (destino.empty())
    return std::size_t{0};
  std::unique_lock trava(mu_);
  naMao_ = false;
  cond_.wait(trava, [&] { return !entrada_.vazio() || nucleo_.Fim(); });
  if (!entrada_.vazio()) {
    std::size_t n = std::min(destino.size(), entrada_.tamanho());
    entrada_.retirar(destino.first(n));
    naMao_ = true;
    return n;
  }
  return fimLido();
}

Erro Fluxo::fimLido() const {
  if (nucleo_.Fim().e(TipoErro::Encerrado))
    return erroFim();
  return nucleo_.Fim();
}

Resultado<std::size_t> Fluxo::Write(std::span<const std::uint8_t> dados) {
  return enfileirar(dados, true);
}

Resultado<std::size_t> Fluxo::enfileirar(std::span<const std::uint8_t> dados, bool esperar) {
  // Declarado antes da trava: a última referência de um transporte nunca é solta com ela
  // (soltar pode esperar a linha de E/S dele, que talvez espere a trava).
  Vinculo v;
  std::unique_lock trava(mu_);
  if (esperar)
    cond_.wait(trava, [&] { return nucleo_.Pendentes() <= limitePendente || nucleo_.Fim(); });
  if (Erro e = nucleo_.Escrever(dados))
    return e;
  // Num transporte que entrega, as escritas só enfileiram: quem escreve manda os quadros na
  // hora, sem acordar o escritor (uma troca de tarefa a menos em cada ida e volta); se alguém
  // já escreve, ele leva estes bytes também. Nos outros, Write não espera o transporte.
  if (transporte_ && entrega_) {
    v = {transporte_, escreveu_, geracao_};
    Lote lote;
    escoar(trava, v, lote);
  } else {
    acordarEscritor();
  }
  return dados.size();
}

bool Fluxo::EntregarDireto(Direto f, Depois depois) {
  Direto velho; // soltos fora da trava
  Depois velhoDepois;
  std::unique_lock trava(mu_);
  velho = std::exchange(direto_, std::move(f));
  velhoDepois = std::exchange(depois_, std::move(depois));
  if (!direto_)
    semDepois_.wait(trava, [&] { return depoisRodando_ == 0; });
  return true;
}

void Fluxo::avisarQueda() {
  std::function<void()> f;
  {
    std::lock_guard trava(mu_);
    f = std::move(aoPerder_);
    aoPerder_ = nullptr;
  }
  caiu_.sinalizar();
  if (f)
    f();
}

void Fluxo::AoPerderTransporte(std::function<void()> f) {
  guardarOuRodar(aoPerder_, std::move(f), [&] { return !nucleo_.Fim() && transporte_; });
}

void Fluxo::AoLiberar(std::function<void()> f) {
  guardarOuRodar(aoLiberar_, std::move(f),
                 [&] { return !nucleo_.Fim() && nucleo_.Pendentes() > limitePendente; });
}

bool Fluxo::AoEncerrar(AoFim f) {
  guardarOuRodar(
      aoEncerrar_,
      [this, f = std::move(f)] {
        Erro fim;
        {
          std::lock_guard trava(mu_);
          fim = fimLido();
        }
        f(std::move(fim));
      },
      [&] { return !nucleo_.Fim(); });
  return true;
}

Erro Fluxo::Close() {
  encerrar(errFluxoEncerrado(), true);
  return {};
}

Erro Fluxo::Encerrado() const {
  std::lock_guard trava(mu_);
  return nucleo_.Fim();
}

Duracao Fluxo::Latencia() const {
  std::lock_guard trava(mu_);
  return nucleo_.Latencia(Relogio::now(), tempos_.validadeLatencia);
}

std::uint64_t Fluxo::Recebidos() const {
  std::lock_guard trava(mu_);
  return nucleo_.Recebidos();
}

} // namespace tavrel::retomavel

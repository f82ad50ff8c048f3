#include "retomavel/fluxo.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "comum/fio.hpp"
#include "retomavel/erros.hpp"

namespace tavrel::retomavel {

namespace {

// Relógio de parede em nanossegundos desde 1970 (pings e pongs comparam relógios assim).
std::uint64_t agoraNs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Dados por passada do escritor: o acúmulo todo sai sem esperar, mas em fatias, para não
// segurar a trava montando milhares de quadros de uma vez.
constexpr std::size_t maxDadosPassada = std::size_t{1} << 20;
// Bytes de quadros juntados numa escrita do transporte, no máximo (mais um quadro).
constexpr std::size_t maiorChamada = std::size_t{256} << 10;

// O fluxo cujo depois_ esta tarefa roda agora.
thread_local const Fluxo *remessaDe = nullptr;

void poeU64(std::uint8_t *p, std::uint64_t v) {
  auto b = u64(v);
  std::memcpy(p, b.data(), b.size());
}

} // namespace

// Quadros de uma passada do escritor. Os dados não são copiados: cada quadro de dados leva
// o seu cabeçalho e aponta para os bytes no próprio pendente, cujos blocos o lote segura.
class Fluxo::Lote {
public:
  bool vazio() const { return quadros_.empty(); }
  void limpar() {
    quadros_.clear();
    blocos_.clear();
  }
  // Quadro de carga curta (confirmação, pong): cabe inteiro no cabeçalho.
  std::uint8_t *curto(std::uint8_t tipo) { return quadro(tipo, 8).cab.data() + tamCabecalho; }
  // Quadro de dados: deslocamento no cabeçalho, bytes vistos na fila.
  void dados(std::uint64_t off, Fila::Trecho t) {
    auto &q = quadro(quadroDados, 8 + t.a.size() + t.b.size());
    auto b = u64(off);
    std::memcpy(q.cab.data() + tamCabecalho, b.data(), b.size());
    q.a = t.a;
    q.b = t.b;
    // Segura os blocos vistos até o lote ser escrito (um bloco serve a vários quadros).
    for (auto *dono : {&t.donoA, &t.donoB})
      if (*dono && (blocos_.empty() || blocos_.back() != *dono))
        blocos_.push_back(std::move(*dono));
  }
  // Quadros seguidos saem juntos numa chamada (uma mensagem, no WebSocket) até passarem de
  // maiorChamada: a confirmação vai com os dados, e cada envio ao socket (e cada despertar do
  // outro lado) leva vários quadros. Cada chamada tem o prazo renovado.
  Erro escrever(Transporte &t, Duracao prazo) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < quadros_.size(); ++i) {
      const auto &q = quadros_[i];
      partes_.insert(partes_.end(), {std::span(q.cab.data(), tamCabecalho + 8), q.a, q.b});
      bytes += tamCabecalho + 8 + q.a.size() + q.b.size();
      if (bytes < maiorChamada && i + 1 < quadros_.size())
        continue;
      t.PrazoEscrita(Relogio::now() + prazo);
      Erro e = t.EscreverPartes(partes_);
      partes_.clear();
      bytes = 0;
      if (e)
        return e;
    }
    return {};
  }

private:
  struct Saida {
    std::array<std::uint8_t, tamCabecalho + 8> cab; // cabeçalho e os 8 bytes iniciais
    std::span<const std::uint8_t> a, b;
  };
  Saida &quadro(std::uint8_t tipo, std::size_t carga) {
    auto &q = quadros_.emplace_back();
    auto n = static_cast<std::uint32_t>(carga);
    q.cab[0] = tipo;
    q.cab[1] = static_cast<std::uint8_t>(n >> 24);
    q.cab[2] = static_cast<std::uint8_t>(n >> 16);
    q.cab[3] = static_cast<std::uint8_t>(n >> 8);
    q.cab[4] = static_cast<std::uint8_t>(n);
    return q;
  }

  std::vector<Saida> quadros_;
  std::vector<std::shared_ptr<const std::uint8_t[]>> blocos_;
  std::vector<std::span<const std::uint8_t>> partes_;
};

std::shared_ptr<Fluxo> Fluxo::Novo(Duracao tolerancia, Tempos tempos) {
  return std::shared_ptr<Fluxo>(new Fluxo(tolerancia, tempos));
}

Fluxo::Fluxo(Duracao tolerancia, Tempos tempos)
    : tolerancia_(tolerancia), tempos_(tempos), semDesde_(Relogio::now()) {
  vigia_ = std::jthread(noFio([this](std::stop_token parar) { vigiarTolerancia(parar); }));
}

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

Erro Fluxo::Conectar(std::shared_ptr<Transporte> t) {
  std::uint64_t g = 0, recebidos = 0;
  std::shared_ptr<Transporte> antigo;
  std::shared_ptr<Despertador> escritorAntigo;
  {
    std::unique_lock trava(mu_);
    if (fim_) {
      Erro e = fim_;
      trava.unlock();
      t->Fechar();
      return e;
    }
    if (transporte_) {
      // Desliga de verdade: um aperto que falhe depois não pode deixar o fluxo parecendo
      // ligado a um transporte fechado (o vigia da tolerância nunca dispararia).
      antigo = std::move(transporte_);
      escritorAntigo = std::move(escreveu_);
      semDesde_ = Relogio::now();
    }
    g = ++geracao_;
    recebidos = totalRec_;
  }
  if (antigo) {
    antigo->Fechar();
    escritorAntigo->sinalizar();
  }

  t->Prazo(Relogio::now() + tempos_.prazoAperto);
  if (auto e = escreverQuadro(*t, quadroAperto, u64(recebidos))) {
    t->Fechar();
    return e;
  }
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
  std::uint64_t p = lerU64(q->carga);

  Vinculo v{t, std::make_shared<Despertador>(), g};
  {
    std::unique_lock trava(mu_);
    if (geracao_ != g || fim_) {
      trava.unlock();
      t->Fechar();
      return Erro(std::string(textoSubstituido));
    }
    // O par tem p bytes deste lado: dá para retomar só se ainda temos tudo a partir de p e
    // se ele não afirma ter mais do que foi escrito.
    if (p < basePend_ || p > totalEnv_) {
      Fim f = encerrarTravado(Erro(std::string(textoDessincronizados)));
      trava.unlock();
      t->Fechar();
      concluirFim(std::move(f), false);
      return Erro(std::string(textoDessincronizados));
    }
    confirmar(p);
    enviadoTr_ = p;
    transporte_ = t;
    entrega_ = false;
    semDesde_ = Instante{};
    ackEnviado_ = totalRec_;
    escreveu_ = v.acordar;
  }
  iniciarTarefas(v, std::move(leitor));
  v.acordar->sinalizar();
  return {};
}

void Fluxo::iniciarTarefas(const Vinculo &v, std::unique_ptr<LeitorBuffer> r) {
  std::vector<Tarefa> velhas;
  {
    std::lock_guard trava(muTarefas_);
    auto corte = std::stable_partition(tarefas_.begin(), tarefas_.end(),
                                       [&](const Tarefa &t) { return t.g >= v.g; });
    std::move(corte, tarefas_.end(), std::back_inserter(velhas));
    tarefas_.erase(corte, tarefas_.end());
    tarefas_.push_back(
        {v.g, std::jthread(noFio([this, v](std::stop_token parar) { escrever(v, parar); }))});
  }
  // Com entrega, a linha de E/S do transporte trata o que chega; o que o aperto de mão já
  // leu vai antes. As funções seguram o transporte só de forma fraca: ele as guarda.
  std::weak_ptr<Transporte> fracoT = v.t;
  auto usados = tratarInteiros(v.g, fracoT, r->Restante());
  if (!usados)
    return;
  r->Consumir(*usados);
  auto montagem = std::make_shared<Bytes>(r->Restante().begin(), r->Restante().end());
  bool entrega = v.t->Entregar(
      [fraco = weak_from_this(), fracoT, g = v.g, montagem](std::span<const std::uint8_t> b) {
        if (auto eu = fraco.lock())
          eu->receber(g, fracoT, *montagem, b);
      },
      [fraco = weak_from_this(), fracoT, g = v.g](Erro) {
        auto eu = fraco.lock();
        auto t = fracoT.lock();
        if (eu && t)
          eu->perdeuTransporte(t, g);
      });
  if (entrega) {
    std::lock_guard trava(mu_);
    if (geracao_ == v.g) {
      entrega_ = true;
      chegou_ = Relogio::now();
    }
  } else {
    std::lock_guard trava(muTarefas_);
    tarefas_.push_back({v.g, std::jthread(noFio([this, v, r = std::move(r)]() mutable {
                          ler(v, std::move(r));
                        }))});
  }
  // As tarefas velhas já têm o transporte fechado e terminam logo; o pedido de parada tira o
  // escritor da espera pelo tique.
  for (auto &t : velhas)
    t.th.request_stop();
}

void Fluxo::escoar(std::unique_lock<std::mutex> &trava, const Vinculo &v, Lote &lote) {
  // Quem já escreve nesta geração verá o que chegou enquanto isso: a ordem dos quadros de
  // dados é a de uma só tarefa.
  if (escritorG_ == v.g)
    return;
  escritorG_ = v.g;
  Erro falha;
  while (vigente(v)) {
    std::size_t passada = 0;
    while (enviadoTr_ < totalEnv_ && passada < maxDadosPassada) {
      auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(maxDadosQuadro, totalEnv_ - enviadoTr_));
      lote.dados(enviadoTr_, pendente_.ver(static_cast<std::size_t>(enviadoTr_ - basePend_), n));
      enviadoTr_ += n;
      passada += n;
    }
    if (ackEnviado_ < totalRec_) {
      poeU64(lote.curto(quadroConfirma), totalRec_);
      ackEnviado_ = totalRec_;
    }
    for (const auto &pong : pongs_)
      std::memcpy(lote.curto(quadroPong), pong.data(), pong.size());
    pongs_.clear();
    if (lote.vazio())
      break;
    trava.unlock();
    falha = lote.escrever(*v.t, tempos_.prazoEscrita);
    trava.lock();
    // Os blocos do pendente são soltos sob a trava da fila (ver Fila).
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
    auto agora = Relogio::now();
    bool acordado = false;
    if (agora < proximoTique) {
      acordado = v.acordar->esperar(proximoTique - agora, parar);
      if (parar.stop_requested())
        return;
    }
    if (acordado)
      continue;

    proximoTique += tempos_.tique;
    if (proximoTique <= Relogio::now())
      proximoTique = Relogio::now() + tempos_.tique;
    v.t->PrazoEscrita(Relogio::now() + tempos_.prazoEscrita);
    std::uint64_t ack = 0;
    {
      std::lock_guard trava(mu_);
      if (!vigente(v))
        return;
      ackEnviado_ = totalRec_;
      ack = totalRec_;
    }
    if (escreverQuadro(*v.t, quadroConfirma, u64(ack)) ||
        escreverQuadro(*v.t, quadroPing, u64(agoraNs()))) {
      perdeuTransporte(v.t, v.g);
      return;
    }
  }
}

void Fluxo::ler(Vinculo v, std::unique_ptr<LeitorBuffer> r) {
  for (;;) {
    v.t->PrazoLeitura(Relogio::now() + tempos_.prazoLeitura);
    auto q = r->ProximoQuadro();
    if (!q) {
      perdeuTransporte(v.t, v.g);
      return;
    }
    std::unique_lock trava(mu_);
    if (geracao_ != v.g)
      return;
    // Trata de uma vez, sob a mesma trava, os quadros que já estão inteiros no buffer.
    for (auto quadro = *q; !quadro.empty(); quadro = r->QuadroPronto()) {
      r->Consumir(quadro.size());
      if (!tratar(quadro[0], quadro.subspan(tamCabecalho))) {
        fimDaRemessa(trava);
        trava.unlock();
        encerrar(errFluxoEncerrado(), false);
        return;
      }
    }
    fimDaRemessa(trava);
  }
}

void Fluxo::receber(std::uint64_t g, const std::weak_ptr<Transporte> &t, Bytes &montagem,
                    std::span<const std::uint8_t> chegou) {
  // Sem quadro pela metade, trata direto do que chegou e só guarda a sobra.
  std::span<const std::uint8_t> dados = chegou;
  if (!montagem.empty()) {
    montagem.insert(montagem.end(), chegou.begin(), chegou.end());
    dados = montagem;
  }
  auto usados = tratarInteiros(g, t, dados);
  if (!usados)
    return;
  if (dados.data() == montagem.data())
    montagem.erase(montagem.begin(), montagem.begin() + static_cast<std::ptrdiff_t>(*usados));
  else
    montagem.assign(dados.begin() + static_cast<std::ptrdiff_t>(*usados), dados.end());
}

std::optional<std::size_t> Fluxo::tratarInteiros(std::uint64_t g,
                                                 const std::weak_ptr<Transporte> &t,
                                                 std::span<const std::uint8_t> b) {
  std::size_t usados = 0;
  bool fim = false;
  Vinculo v; // fora da trava, como em Write
  {
    std::unique_lock trava(mu_);
    if (geracao_ != g)
      return std::nullopt;
    chegou_ = Relogio::now();
    for (;;) {
      auto q = quadroNoComeco(b.subspan(usados));
      if (!q)
        break; // quadro grande demais: o transporte não serve mais
      if (q->empty()) {
        // As respostas que depois_ escrever levam a confirmação junto.
        fimDaRemessa(trava);
        // Com entrega, a confirmação e os pongs saem daqui mesmo, sem acordar o escritor.
        if (transporte_ && entrega_ &&
            (totalRec_ - ackEnviado_ >= limiteSemConfirmar || !pongs_.empty())) {
          v = {transporte_, escreveu_, geracao_};
          Lote lote;
          escoar(trava, v, lote);
        }
        return usados;
      }
      usados += q->size();
      if (!tratar((*q)[0], q->subspan(tamCabecalho))) {
        fim = true;
        break;
      }
    }
    fimDaRemessa(trava);
  }
  if (fim)
    encerrar(errFluxoEncerrado(), false);
  else if (auto forte = t.lock())
    perdeuTransporte(forte, g);
  return std::nullopt;
}

bool Fluxo::tratar(std::uint8_t tipo, std::span<const std::uint8_t> carga) {
  switch (tipo) {
  case quadroDados: {
    if (carga.size() < 8)
      break;
    std::uint64_t off = lerU64(carga);
    std::span<const std::uint8_t> dados = carga.subspan(8);
    if (off < totalRec_) {
      // Reenvio depois de uma retomada: só a parte nova conta.
      std::uint64_t pular = std::min<std::uint64_t>(totalRec_ - off, dados.size());
      dados = dados.subspan(static_cast<std::size_t>(pular));
      off = totalRec_;
    }
    if (off != totalRec_ || dados.empty())
      break; // fora de ordem ou todo repetido
    totalRec_ += dados.size();
    // Muitos bytes sem confirmar: o escritor confirma já, sem esperar o tique, inclusive
    // quando o consumidor direto leva tudo.
    if (totalRec_ - ackEnviado_ >= limiteSemConfirmar && !entrega_)
      acordarEscritor();
    if (direto_ && entrada_.vazio() && !naMao_) {
      dados = dados.subspan(std::min(direto_(dados), dados.size()));
      entregou_ = true;
    }
    if (dados.empty())
      break;
    // Só um Read esperando (entrada vazia) precisa ser acordado.
    if (entrada_.vazio())
      cond_.notify_all();
    entrada_.acrescentar(dados);
    break;
  }
  case quadroConfirma:
    if (carga.size() == 8)
      confirmar(lerU64(carga));
    break;
  case quadroFim:
    return false;
  case quadroPing:
    if (carga.size() == 8 && pongs_.size() < maxPongs) {
      std::array<std::uint8_t, 8> p;
      std::memcpy(p.data(), carga.data(), p.size());
      pongs_.push_back(p);
      if (!entrega_)
        acordarEscritor();
    }
    break;
  case quadroPong:
    if (carga.size() == 8) {
      std::uint64_t enviado = lerU64(carga), agora = agoraNs();
      // Sem sinal: um pong do futuro ou de 60 s ou mais atrás não mede nada.
      if (enviado < agora) {
        auto passou = std::chrono::nanoseconds(agora - enviado);
        if (passou < 60s) {
          latencia_ = std::chrono::duration_cast<Duracao>(passou);
          medidaEm_ = Relogio::now();
        }
      }
    }
    break;
  default:
    break; // tipos sem uso e apertos tardios
  }
  return true;
}

void Fluxo::fimDaRemessa(std::unique_lock<std::mutex> &trava) {
  if (!std::exchange(entregou_, false) || !depois_)
    return;
  auto d = depois_;
  ++depoisRodando_;
  trava.unlock();
  remessaDe = this;
  d();
  remessaDe = nullptr;
  d = nullptr; // solto fora da trava
  trava.lock();
  if (--depoisRodando_ == 0)
    semDepois_.notify_all();
}

void Fluxo::confirmar(std::uint64_t n) {
  if (n <= basePend_ || n > totalEnv_)
    return;
  const bool cheia = pendente_.tamanho() > limitePendente;
  pendente_.descartar(static_cast<std::size_t>(n - basePend_));
  basePend_ = n;
  // Um Write só espera com mais de limitePendente: acorda-se quando a fila volta ao limite.
  // Acordar a cada confirmação tiraria do sono, à toa, quem espera dados em Read.
  if (cheia && pendente_.tamanho() <= limitePendente)
    cond_.notify_all();
}

void Fluxo::perdeuTransporte(const std::shared_ptr<Transporte> &t, std::uint64_t g) {
  t->Fechar();
  std::shared_ptr<Despertador> escritor;
  {
    std::lock_guard trava(mu_);
    if (g != geracao_ || transporte_ != t)
      return;
    transporte_.reset();
    escritor = std::move(escreveu_);
    semDesde_ = Relogio::now();
  }
  // Tira o escritor da espera: o transporte dele já era.
  escritor->sinalizar();
  caiu_.sinalizar();
}

void Fluxo::vigiarTolerancia(std::stop_token parar) {
  while (dormir(tempos_.vigia, parar)) {
    std::unique_lock trava(mu_);
    if (fim_)
      return;
    if (!transporte_ && semDesde_ != Instante{} && Relogio::now() - semDesde_ > tolerancia_) {
      Fim f = encerrarTravado(errTempoDemais());
      trava.unlock();
      concluirFim(std::move(f), false);
      return;
    }
    // Transporte que entrega: sem nada por prazoLeitura, cai (o par confirma a cada tique).
    if (transporte_ && entrega_ && Relogio::now() - chegou_ > tempos_.prazoLeitura) {
      auto t = transporte_;
      auto g = geracao_;
      trava.unlock();
      perdeuTransporte(t, g);
    }
  }
}

Fluxo::Fim Fluxo::encerrarTravado(Erro err) {
  if (fim_)
    return {};
  fim_ = std::move(err);
  Fim f{true, std::move(transporte_)};
  ++geracao_;
  // O que não foi confirmado se perde com o fim; a memória volta já.
  pendente_.limpar();
  basePend_ = enviadoTr_ = totalEnv_;
  if (escreveu_)
    escreveu_->sinalizar();
  escreveu_.reset();
  cond_.notify_all();
  return f;
}

void Fluxo::concluirFim(Fim f, bool avisar) {
  if (!f.encerrou)
    return;
  if (f.t) {
    f.t->PrazoEscrita(Relogio::now() + tempos_.prazoAviso);
    if (avisar && !escreverQuadro(*f.t, quadroFim, {}))
      f.t->Encerrar();
    else
      f.t->Fechar();
  }
  caiu_.sinalizar();
}

void Fluxo::encerrar(Erro err, bool avisar) {
  Fim f;
  {
    std::lock_guard trava(mu_);
    f = encerrarTravado(std::move(err));
  }
  concluirFim(std::move(f), avisar);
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
  cond_.wait(trava, [&] { return !entrada_.vazio() || fim_; });
  if (!entrada_.vazio()) {
    std::size_t n = std::min(destino.size(), entrada_.tamanho());
    entrada_.retirar(destino.first(n));
    naMao_ = true;
    return n;
  }
  if (fim_.e(TipoErro::Encerrado))
    return erroFim();
  return fim_;
}

Resultado<std::size_t> Fluxo::Write(std::span<const std::uint8_t> dados) {
  // Declarado antes da trava: a última referência de um transporte nunca é solta com ela
  // (soltar pode esperar a linha de E/S dele, que talvez espere a trava).
  Vinculo v;
  std::unique_lock trava(mu_);
  // Dentro de depois_ escreve a tarefa que recebe as confirmações: esperar por elas ali
  // pararia o fluxo. O que passa do limite é a resposta ao que acabou de chegar.
  if (remessaDe != this)
    cond_.wait(trava, [&] { return pendente_.tamanho() <= limitePendente || fim_; });
  if (fim_)
    return fim_;
  pendente_.acrescentar(dados);
  totalEnv_ += dados.size();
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

Erro Fluxo::Close() {
  encerrar(errFluxoEncerrado(), true);
  return {};
}

Erro Fluxo::Encerrado() const {
  std::lock_guard trava(mu_);
  return fim_;
}

Duracao Fluxo::Latencia() const {
  std::lock_guard trava(mu_);
  if (!transporte_ || medidaEm_ == Instante{})
    return Duracao{};
  if (Relogio::now() - medidaEm_ > tempos_.validadeLatencia)
    return Duracao{};
  return latencia_;
}

std::uint64_t Fluxo::Recebidos() const {
  std::lock_guard trava(mu_);
  return totalRec_;
}

} // namespace tavrel::retomavel

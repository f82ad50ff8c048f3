// Lado do cliente: empresta um aparelho deste PC a um técnico durante uma sessão de aparelho.
#include <algorithm>

#include "agente/compartilhamento.hpp"

#include "agente/tunel.hpp"
#include "comum/log.hpp"
#include "retomavel/erros.hpp"
#include "usbdk/usbdk.hpp"
#include "usbip/servidor.hpp"

namespace tavrel::agente {

using namespace std::chrono_literals;

namespace {

// Used to compare instance ids without regard to case. The lambda takes unsigned char because
// toupper is undefined for negative values, which a plain char above 127 can be.
std::string maiusculas(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

} // namespace

// Two levels of match run in one pass. The full id wins at once, while looser matches on the
// device part are just collected and judged after the loop, so a later exact match still beats an
// earlier candidate.
Resultado<usbdk::Info> acharNaLista(const std::vector<usbdk::Info> &lista, const std::string &id) {
  std::string alvo = maiusculas(id);
  std::string base = alvo;
  // Cuts the instance part at the last backslash: "USB\VID_1234&PID_5678\6&AB&0&2" gives the base
  // "USB\VID_1234&PID_5678". An id with no backslash keeps base equal to the whole id.
  if (auto barra = base.rfind('\\'); barra != std::string::npos && barra > 0)
    base.resize(barra);
  std::vector<usbdk::Info> candidatos;
  for (const auto &info : lista) {
    if (maiusculas(info.DeviceID + "\\" + info.InstanceID) == alvo)
      return info;
    // Só um aparelho sem número de série tem a parte de instância derivada da porta, que
    // pode diferir entre o Windows e o UsbDk; um com série diferente é outro aparelho.
    if (maiusculas(info.DeviceID) == base && info.Descritor.SerialNumber == 0)
      candidatos.push_back(info);
  }
  // A single candidate is unambiguous. With two or more, nothing here tells which one was asked
  // for, so the search fails instead of lending the wrong device.
  if (candidatos.size() == 1)
    return candidatos[0];
  if (candidatos.empty())
    return Erro("aparelho nao encontrado (foi desplugado?)");
  return Erro("ha mais de um aparelho igual sem numero de serie; deixe so um plugado");
}

Resultado<usbdk::Info> acharNoUsbDk(const std::string &id) {
  auto lista = usbdk::Listar();
  if (!lista)
    return lista.erro();
  return acharNaLista(*lista, id);
}

std::shared_ptr<Compartilhamento> Compartilhamento::Novo(ServicosAgente &agente, std::string sessao,
                                                         protocolo::Dispositivo dispositivo) {
  auto c = std::shared_ptr<Compartilhamento>(
      new Compartilhamento(agente, std::move(sessao), std::move(dispositivo)));
  // The registry belongs to the object, so a callback holding a shared_ptr would form a cycle and
  // keep both alive. With the weak_ptr, a notice that arrives after the object is gone does
  // nothing.
  std::weak_ptr<Compartilhamento> fraco = c;
  c->reg_->DefinirAoIdentificar([fraco](const std::string &nome) {
    if (auto c = fraco.lock())
      c->firmwareIdentificado(nome);
  });
  return c;
}

// firmware_ is read from the member dispositivo_, since the parameter has already been moved from.
// This relies on dispositivo_ being declared before firmware_ in the class.
Compartilhamento::Compartilhamento(ServicosAgente &agente, std::string sessao,
                                   protocolo::Dispositivo dispositivo)
    : agente_(agente), sessao_(std::move(sessao)), dispositivo_(std::move(dispositivo)),
      firmware_(dispositivo_.Firmware), reg_(usbip::NovoRegistro()) {}

// The fixed part is const and is copied without a lock; just the firmware, which can change later,
// is read under muFirmware_.
protocolo::Dispositivo Compartilhamento::dispositivo() const {
  protocolo::Dispositivo d = dispositivo_;
  std::lock_guard trava(muFirmware_);
  d.Firmware = firmware_;
  return d;
}

void Compartilhamento::iniciar(const std::function<void()> &aoFalhar) {
  const std::string &id = dispositivo_.ID;
  Erro erro;
  auto info = acharNoUsbDk(id);
  if (!info)
    erro = info.erro();
  if (!erro) {
    auto exp = usbip::ExportarUsbDk("1-1", *info);
    if (exp)
      exp_ = std::move(*exp);
    else
      erro = exp.erro();
  }
  std::shared_ptr<usbdk::Aparelho> ap;
  if (!erro) {
    auto capturado = usbdk::Iniciar(*info);
    if (capturado)
      ap = std::move(*capturado);
    else
      erro = capturado.erro();
  }
  if (erro) {
    err_ = erro;
    logf("nao foi possivel compartilhar {}: {}", id, erro.texto());
    agente_.mandar(protocolo::Mensagem{
        .Tipo = protocolo::tipos::Falha, .Texto = erro.texto(), .Sessao = sessao_});
    if (aoFalhar)
      aoFalhar();
  } else {
    ap_.emplace(ap);
    bool encerrado;
    {
      // pronto dispara sob mu: uma parada que desiste de esperar vê o início já pronto ou
      // deixa encerrado marcado para cá; o aparelho nunca fica sem devolução.
      std::lock_guard trava(mu_);
      encerrado = encerrado_;
      if (!encerrado) {
        logf("compartilhando {} (sessao {}…)", id, inicioSessao(sessao_));
        pronto_.disparar();
      }
    }
    if (encerrado) {
      logf("sessao encerrada durante o inicio: devolvendo {}", id);
      (void)ap->Parar();
    }
  }
  pronto_.disparar();
}

void Compartilhamento::atender(std::int64_t canal) {
  if (!pronto_.esperar(15s))
    return;
  if (err_ || !ap_)
    return;
  auto &linha = agente_.linha();
  auto f = retomavel::Fluxo::Novo(ToleranciaTunel, {}, &linha);
  // As respostas do motor saem na linha do agente, pela escrita do fluxo que nunca espera.
  auto at = usbip::Atendimento::Novo(
      *f, linha, *ap_, reg_.get(), exp_,
      [&fluxo = *f](std::span<const std::uint8_t> b) { return fluxo.EscreverSemEsperar(b); });
  if (!at) {
    logf("tunel {} (dono) terminou: {}", canal, at.erro().texto());
    return;
  }
  usbip::Atendimento *atendimento = at->get();
  {
    std::lock_guard trava(mu_);
    if (encerrado_ || tuneis_.count(canal))
      return;
    tuneis_.emplace(canal, Tunel{f, std::move(*at)});
    servindo_.adicionar();
  }
  // A entrega ligada antes da discagem: nenhum byte fica para Read.
  usbip::servirEntregue(*f, linha, *atendimento, [eu = shared_from_this(), canal](Erro e) {
    if (e && !e.e(TipoErro::Fim) && !e.e(TipoErro::Encerrado))
      logf("tunel {} (dono) terminou: {}", canal, e.texto());
    eu->agente_.linha().postar([eu, canal] { eu->tunelAcabou(canal); });
  });
  manterFluxo(
      linha, f, canal, "dono",
      [&ag = agente_, sessao = sessao_, canal](std::stop_token p, AoDiscarTunel pronto) {
        ag.discarTunel(sessao, canal, "dono", std::move(p), std::move(pronto));
      },
      agente_.parada());
}

void Compartilhamento::tunelAcabou(std::int64_t canal) {
  Tunel acabado; // fechado e solto fora da trava
  {
    std::lock_guard trava(mu_);
    auto it = tuneis_.find(canal);
    acabado = std::move(it->second);
    tuneis_.erase(it);
  }
  acabado.fluxo->Close();
  servindo_.concluir();
}

Fluxos Compartilhamento::fluxosTravado() const {
  Fluxos fs;
  for (const auto &[canal, t] : tuneis_)
    fs.insert(t.fluxo);
  return fs;
}

void Compartilhamento::firmwareIdentificado(const std::string &nome) {
  logf("firmware identificado: {}", nome);
  {
    // The lock is released before the scan is queued, because the scan reads the device and takes
    // muFirmware_ under the agent's lock. Holding it across that call would risk the reverse
    // order.
    std::lock_guard trava(muFirmware_);
    firmware_ = nome;
  }
  // O servidor fica sabendo do firmware pela próxima lista de aparelhos.
  agente_.rodar([&ag = agente_](std::stop_token) { ag.varrer(); });
}

void Compartilhamento::encerrar() {
  const std::string &nome = dispositivo_.Nome;
  if (!pronto_.esperar(10s)) {
    bool desistiu;
    {
      std::lock_guard trava(mu_);
      // O início pode ter ficado pronto logo depois do prazo: então a parada segue normal.
      desistiu = !pronto_.disparado();
      if (desistiu)
        encerrado_ = true;
    }
    if (desistiu) {
      logf("aviso: {} ainda iniciando; sera devolvido ao terminar", nome);
      return;
    }
  }
  Fluxos abertos;
  {
    std::lock_guard trava(mu_);
    encerrado_ = true;
    abertos = fluxosTravado();
  }
  // Fora da trava: fechar solta o transporte, que espera a linha acabar a leitura dele, e a
  // linha pode estar esperando esta trava (o fim de outro túnel).
  for (const auto &f : abertos)
    f->Close();
  if (!servindo_.esperar(8s))
    logf("aviso: transferencias de {} nao terminaram a tempo", nome);
  if (!ap_)
    return;
  if (Erro e = ap_->Parar())
    logf("erro ao devolver {}: {}", nome, e.texto());
  else
    logf("aparelho {} devolvido ao Windows", nome);
}

void Compartilhamento::relatar() {
  if (reg_->Vazio())
    return;
  auto d = dispositivo();
  agente_.enviarDiagnostico("sessao USB (lado do cliente) · " + d.Nome + " · " + d.ID,
                            reg_->Texto());
}

std::vector<Duracao> Compartilhamento::latencias() const {
  std::lock_guard trava(mu_);
  return latenciasDe(fluxosTravado());
}

bool Compartilhamento::capturado(Duracao limite) const {
  return pronto_.esperar(limite) && ap_.has_value();
}

std::size_t Compartilhamento::tuneis() const {
  std::lock_guard trava(mu_);
  return tuneis_.size();
}

std::set<std::int64_t> Compartilhamento::canais() const {
  std::set<std::int64_t> r;
  std::lock_guard trava(mu_);
  for (const auto &[canal, t] : tuneis_)
    r.insert(canal);
  return r;
}

} // namespace tavrel::agente

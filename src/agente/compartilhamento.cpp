// Lado do cliente: empresta um aparelho deste PC a um técnico durante uma sessão de aparelho.
#include <algorithm>
#include <thread>

#include "agente/agente.hpp"
#include "agente/tunel.hpp"
#include "comum/log.hpp"
#include "retomavel/erros.hpp"
#include "usbdk/usbdk.hpp"
#include "usbip/servidor.hpp"

namespace tavrel::agente {

using namespace std::chrono_literals;

namespace {

std::string maiusculas(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

} // namespace

Resultado<usbdk::Info> acharNaLista(const std::vector<usbdk::Info> &lista, const std::string &id) {
  std::string alvo = maiusculas(id);
  std::string base = alvo;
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

void Agente::comecarCompartilhamento(const std::string &sessao, const std::string &id) {
  auto c = std::make_shared<Compartilhamento>();
  c->sessao = sessao;
  c->reg = usbip::NovoRegistro();
  {
    std::lock_guard trava(mu_);
    c->dispositivo.ID = id;
    if (locais_)
      for (const auto &d : *locais_)
        if (d.ID == id)
          c->dispositivo = d;
    compart_[sessao] = c;
  }
  std::weak_ptr<Compartilhamento> fraco = c;
  c->reg->DefinirAoIdentificar([this, fraco](const std::string &nome) {
    if (auto c = fraco.lock())
      firmwareIdentificado(c, nome);
  });
  emSegundoPlano([this, c, sessao, id] {
    Erro erro;
    auto info = acharNoUsbDk(id);
    if (!info)
      erro = info.erro();
    if (!erro) {
      auto exp = usbip::ExportarUsbDk("1-1", *info);
      if (exp)
        c->exp = std::move(*exp);
      else
        erro = exp.erro();
    }
    std::shared_ptr<usbdk::Aparelho> ap;
    if (!erro) {
      auto capturado = usbdk::Iniciar(*info);
      if (capturado)
        ap = *capturado;
      else
        erro = capturado.erro();
    }
    if (erro) {
      c->err = erro;
      logf("nao foi possivel compartilhar {}: {}", id, erro.texto());
      mandar(Mensagem{.Tipo = tipos::Falha, .Texto = erro.texto(), .Sessao = sessao});
      std::lock_guard trava(mu_);
      if (auto i = compart_.find(sessao); i != compart_.end() && i->second == c)
        compart_.erase(i);
    } else {
      c->ap = ap;
      bool encerrado;
      {
        // pronto dispara sob mu: uma parada que desiste de esperar vê o início já pronto ou
        // deixa encerrado marcado para cá; o aparelho nunca fica sem devolução.
        std::lock_guard trava(c->mu);
        encerrado = c->encerrado;
        if (!encerrado) {
          logf("compartilhando {} (sessao {}…)", id, inicioSessao(sessao));
          c->pronto.disparar();
        }
      }
      if (encerrado) {
        logf("sessao encerrada durante o inicio: devolvendo {}", id);
        (void)ap->Parar();
      }
    }
    c->pronto.disparar();
  });
}

void Agente::atenderTunel(const std::string &sessao, std::int64_t canal) {
  std::shared_ptr<Compartilhamento> c = compartilhamentoDe(sessao);
  if (!c || !c->pronto.esperar(15s))
    return;
  if (c->err || !c->ap)
    return;
  std::shared_ptr<retomavel::Fluxo> f;
  {
    std::lock_guard trava(c->mu);
    if (c->encerrado || c->canais.count(canal))
      return;
    c->canais.insert(canal);
    f = retomavel::Fluxo::Novo(ToleranciaTunel);
    c->conexoes.insert(f);
    c->servindo.adicionar();
  }
  auto cfg = cfg_;
  tarefas_.rodar([eu = shared_from_this(), f, sessao, canal, cfg](std::stop_token parar) {
    manterFluxo(
        f, canal, "dono",
        [&](std::stop_token p) { return dialTunel(*cfg, sessao, canal, "dono", std::move(p)); },
        parar);
  });
  usbip::AparelhoUsbDk aparelho(c->ap);
  Erro e = usbip::ServirComRegistro(*f, aparelho, c->reg.get(), c->exp);
  if (e && !e.e(TipoErro::Fim) && !e.e(TipoErro::Encerrado))
    logf("tunel {} (dono) terminou: {}", canal, e.texto());
  f->Close();
  {
    std::lock_guard trava(c->mu);
    c->conexoes.erase(f);
    c->canais.erase(canal);
  }
  c->servindo.concluir();
}

void Agente::firmwareIdentificado(const std::shared_ptr<Compartilhamento> &c,
                                  const std::string &nome) {
  logf("firmware identificado: {}", nome);
  {
    std::lock_guard trava(mu_);
    c->dispositivo.Firmware = nome;
  }
  emSegundoPlano([this] { varrer(); });
}

void Agente::pararCompartilhamento(const std::string &sessao) {
  auto c = tirarCompartilhamento(sessao);
  if (!c)
    return;
  devolvendo_.adicionar();
  emSegundoPlano([this, c] {
    c->encerrar();
    if (c->reg && !c->reg->Vazio()) {
      std::string nome, id;
      {
        std::lock_guard trava(mu_);
        nome = c->dispositivo.Nome;
        id = c->dispositivo.ID;
      }
      enviarDiagnostico("sessao USB (lado do cliente) · " + nome + " · " + id, c->reg->Texto());
    }
    std::this_thread::sleep_for(1s);
    varrer();
    devolvendo_.concluir();
  });
}

void Compartilhamento::encerrar() {
  if (!pronto.esperar(10s)) {
    bool desistiu;
    {
      std::lock_guard trava(mu);
      // O início pode ter ficado pronto logo depois do prazo: então a parada segue normal.
      desistiu = !pronto.disparado();
      if (desistiu)
        encerrado = true;
    }
    if (desistiu) {
      logf("aviso: {} ainda iniciando; sera devolvido ao terminar", dispositivo.Nome);
      return;
    }
  }
  {
    std::lock_guard trava(mu);
    encerrado = true;
    for (const auto &f : conexoes)
      f->Close();
  }
  if (!servindo.esperar(8s))
    logf("aviso: transferencias de {} nao terminaram a tempo", dispositivo.Nome);
  if (!ap)
    return;
  if (Erro e = ap->Parar())
    logf("erro ao devolver {}: {}", dispositivo.Nome, e.texto());
  else
    logf("aparelho {} devolvido ao Windows", dispositivo.Nome);
}

} // namespace tavrel::agente

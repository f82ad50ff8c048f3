/*
 * Holds the capture logic that does not depend on the operating system: converting the
 * identification record and the device descriptor, tracking transfers in flight, and choosing the
 * backend. Enviar has the backend prepare a transfer, puts it in pendentes_ and submits it;
 * releasing the transfer takes it out again through sairDoConjunto. Parar sets fechado_, cancels
 * what is pending and waits for that set to empty before the backend gives the device back. The
 * free functions at the end forward to whichever backend is selected at the time of the call.
 */
#include "usbdk/usbdk.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "usbdk/simulado.hpp"

namespace tavrel::usbdk {

std::uint16_t le16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

IdDispositivo montarId(const std::string &deviceId, const std::string &instanceId) {
  IdDispositivo id{};
  auto poe = [&](const std::string &s, std::size_t base) {
    // 199 unidades no máximo: a última fica zero.
    for (std::size_t i = 0; i < s.size() && i < 199; ++i)
      id[base + 2 * i] = static_cast<std::uint8_t>(s[i]);
  };
  poe(deviceId, 0);
  poe(instanceId, 400);
  return id;
}

std::string textoDoId(const IdDispositivo &id, std::size_t deslocamento) {
  std::string s;
  // Covers at most 200 units, so a text with no zero terminator still stops at the end of its own
  // half: offset 400 reads bytes 400 to 799.
  for (std::size_t i = deslocamento; i + 1 < deslocamento + 400; i += 2) {
    std::uint16_t u = le16(id.data() + i);
    if (u == 0)
      break;
    s.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  }
  return s;
}

DescritorDispositivo decodificar(const std::array<std::uint8_t, 18> &b) {
  DescritorDispositivo d;
  d.Length = b[0];
  d.DescriptorType = b[1];
  d.BcdUSB = le16(b.data() + 2);
  d.DeviceClass = b[4];
  d.DeviceSubClass = b[5];
  d.DeviceProtocol = b[6];
  d.MaxPacketSize0 = b[7];
  d.IDVendor = le16(b.data() + 8);
  d.IDProduct = le16(b.data() + 10);
  d.BcdDevice = le16(b.data() + 12);
  d.Manufacturer = b[14];
  d.Product = b[15];
  d.SerialNumber = b[16];
  d.NumConfigurations = b[17];
  return d;
}

Info montarInfo(const std::string &deviceId, const std::string &instanceId, std::uint64_t porta,
                std::uint64_t velocidade, const std::array<std::uint8_t, 18> &bruto) {
  Info i;
  i.id = montarId(deviceId, instanceId);
  // The texts are read back from the record, so they match what the backend will receive: a
  // DeviceID of 205 characters is kept as its first 199.
  i.DeviceID = textoDoId(i.id, 0);
  i.InstanceID = textoDoId(i.id, 400);
  i.Porta = porta;
  i.Velocidade = velocidade;
  i.Bruto = bruto;
  i.Descritor = decodificar(bruto);
  return i;
}

void Transferencia::sairDoConjunto() { aparelho_->retirar(this); }

Resultado<std::shared_ptr<Transferencia>> Aparelho::Enviar(TipoTransferencia tipo,
                                                           std::uint8_t endpoint, bool in,
                                                           std::span<const std::uint8_t> dados,
                                                           std::size_t tamanho) {
  if (tipo != TipoTransferencia::Controle && tipo != TipoTransferencia::Bulk &&
      tipo != TipoTransferencia::Interrupcao)
    return Erro("tipo de transferencia " + std::to_string(static_cast<int>(tipo)) +
                " nao suportado");
  // Preparation runs before mu_ is taken, so allocating memory does not hold up other submissions
  // or Parar.
  auto t = preparar(tipo, endpoint, in, dados, tamanho);
  if (!t)
    return t.erro();
  std::shared_ptr<Transferencia> tr = std::move(*t);
  std::unique_lock trava(mu_);
  if (fechado_) {
    trava.unlock();
    tr->liberar();
    return Erro("aparelho sendo devolvido ao Windows");
  }
  {
    std::lock_guard travaPend(muPend_);
    pendentes_.push_back(tr);
  }
  // Sob mu_: o teste de fechado_ e a submissão são um só passo em relação ao Parar.
  Erro e = submeter(*tr, in);
  trava.unlock();
  if (e) {
    // Takes the refused transfer out of pendentes_; left there, it would make Parar wait the full
    // 5 s.
    tr->liberar();
    return e;
  }
  return tr;
}

void Aparelho::retirar(Transferencia *t) {
  std::lock_guard trava(muPend_);
  std::erase_if(pendentes_, [t](const auto &p) { return p.get() == t; });
}

std::size_t Aparelho::QuantasPendentes() {
  std::lock_guard trava(muPend_);
  return pendentes_.size();
}

Erro Aparelho::Parar() {
  std::lock_guard trava(mu_);
  if (fechado_)
    return {};
  fechado_ = true;
  std::vector<std::shared_ptr<Transferencia>> copia;
  {
    std::lock_guard travaPend(muPend_);
    // Works on a copy so that muPend_ is free during the cancellations; a transfer being released
    // on another thread needs it to leave the set.
    copia = pendentes_;
  }
  for (auto &t : copia)
    t->Cancelar();
  copia.clear();
  // As transferências saem do conjunto quando quem as espera as libera; Esperar não toma mu_.
  auto limite = std::chrono::steady_clock::now() + PrazoDrenagem;
  // Ends with an empty set or at the deadline, whichever comes first, checking every 20 ms; the
  // capture is closed in both cases.
  while (QuantasPendentes() > 0 && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(PassoDrenagem);
  return pararCaptura();
}

namespace {
std::atomic<int> escolha{-1}; // -1: pela variável de ambiente
} // namespace

void usarSimulado(bool ligado) { escolha = ligado ? 1 : 0; }

bool usandoSimulado() {
  int e = escolha.load();
  // A choice made through usarSimulado wins over the environment variable, which is read only
  // while escolha is still -1.
  if (e >= 0)
    return e == 1;
  const char *v = std::getenv("TAVREL_USB_SIMULADO");
  return v && std::strcmp(v, "1") == 0;
}

Backend &backend() { return usandoSimulado() ? simulado::backendSimulado() : backendNativo(); }

bool Disponivel() { return backend().Disponivel(); }
Resultado<std::vector<Info>> Listar() { return backend().Listar(); }
Resultado<std::vector<std::uint8_t>> DescritorConfiguracao(std::uint64_t indice, const Info &info) {
  return backend().DescritorConfiguracao(indice, info);
}
Resultado<std::shared_ptr<Aparelho>> Iniciar(const Info &info) { return backend().Iniciar(info); }

} // namespace tavrel::usbdk

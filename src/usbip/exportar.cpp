#include "usbip/exportar.hpp"

#include <set>

#include <fmt/format.h>

namespace tavrel::usbip {

std::uint32_t velocidadeUsbip(std::uint64_t v) {
  switch (v) {
  case usbdk::VelocidadeBaixa:
    return 1;
  case usbdk::VelocidadeTotal:
    return 2;
  case usbdk::VelocidadeAlta:
    return 3;
  case usbdk::VelocidadeSuper:
    return 5;
  default:
    return 3;
  }
}

std::uint16_t vidDe(std::span<const std::uint8_t> d) { return d.size() < 10 ? 0 : le16(&d[8]); }

Resultado<Descricao> descrever(const std::string &busid, std::uint32_t velocidade,
                               std::span<const std::uint8_t> dev,
                               std::span<const std::uint8_t> cfg) {
  if (dev.size() < 18)
    return Erro("descritor de dispositivo invalido");
  Descricao r;
  DescricaoDispositivo &d = r.dispositivo;
  d.path = "/tavrel/" + busid;
  d.busid = busid;
  d.busnum = 1;
  d.devnum = 1;
  d.speed = velocidade;
  d.idVendor = le16(&dev[8]);
  d.idProduct = le16(&dev[10]);
  d.bcdDevice = le16(&dev[12]);
  d.bDeviceClass = dev[4];
  d.bDeviceSubClass = dev[5];
  d.bDeviceProtocol = dev[6];
  d.bNumConfigurations = dev[17];
  if (cfg.size() >= 9) {
    d.bConfigurationValue = cfg[5];
    d.bNumInterfaces = cfg[4];
  }
  std::set<std::uint8_t> vistas;
  for (std::size_t o = 0; cfg.size() - o >= 2;) {
    std::size_t l = cfg[o];
    std::uint8_t t = cfg[o + 1];
    if (l < 2 || l > cfg.size() - o)
      break;
    if (t == 4 && l >= 9) {
      if (vistas.insert(cfg[o + 2]).second)
        d.interfaces.push_back({cfg[o + 5], cfg[o + 6], cfg[o + 7]});
    } else if (t == 5 && l >= 7) {
      r.eps[cfg[o + 2]] = cfg[o + 3] & 3;
    }
    o += l;
  }
  return r;
}

Resultado<Exportado> ExportarUsbDk(const std::string &busid, const usbdk::Info &info) {
  auto cfg = usbdk::DescritorConfiguracao(0, info);
  if (!cfg)
    return cfg.erro();
  Exportado e;
  e.BusID = busid;
  e.Velocidade = velocidadeUsbip(info.Velocidade);
  e.Descritor.assign(info.Bruto.begin(), info.Bruto.end());
  e.Configuracao = std::move(*cfg);
  return e;
}

namespace {
class PendenteUsbDk : public Pendente {
public:
  explicit PendenteUsbDk(std::shared_ptr<usbdk::Transferencia> t) : t_(std::move(t)) {}
  void Cancelar() override { t_->Cancelar(); }
  Conclusao Esperar() override {
    auto c = t_->Esperar();
    return {std::move(c.dados), c.n, c.status};
  }
  void AoConcluir(std::function<void()> f) override { t_->AoConcluir(std::move(f)); }

private:
  std::shared_ptr<usbdk::Transferencia> t_;
};
} // namespace

Resultado<std::shared_ptr<Pendente>> AparelhoUsbDk::Enviar(int tipo, std::uint8_t endpoint, bool in,
                                                           std::span<const std::uint8_t> dados,
                                                           std::size_t tamanho) {
  int tipoUsbDk;
  switch (tipo) {
  case TipoControle:
    tipoUsbDk = usbdk::TipoControle;
    break;
  case TipoBulk:
    tipoUsbDk = usbdk::TipoBulk;
    break;
  case TipoInterrupcao:
    tipoUsbDk = usbdk::TipoInterrupcao;
    break;
  default:
    return Erro(fmt::format("tipo de transferencia {} nao suportado", tipo));
  }
  auto t = ap_->Enviar(tipoUsbDk, endpoint, in, dados, tamanho);
  if (!t)
    return t.erro();
  return std::shared_ptr<Pendente>(std::make_shared<PendenteUsbDk>(std::move(*t)));
}

} // namespace tavrel::usbip

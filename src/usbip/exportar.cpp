/*
 * Turns a device's USB descriptors into the data USB/IP needs and passes transfers on to the
 * capture layer. ExportarUsbDk gathers the raw descriptors and the translated speed, and descrever
 * parses such bytes into the device record and the endpoint table. AparelhoUsbDk then forwards
 * each request to the captured device.
 */
#include "usbip/exportar.hpp"

#include <set>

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
    // An unknown speed is reported with the same code as VelocidadeAlta.
    return 3;
  }
}

std::uint16_t vidDe(std::span<const std::uint8_t> d) { return d.size() < 10 ? 0 : le16(&d[8]); }

Resultado<Descricao> descrever(const std::string &busid, std::uint32_t velocidade,
                               std::span<const std::uint8_t> dev,
                               std::span<const std::uint8_t> cfg) {
  // A standard device descriptor has 18 bytes; the reads below go up to index 17.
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
  // Walks the descriptors by their length byte. Lengths 9, 9 and 7 give offsets 0, 9 and 18, and
  // the walk stops at 25. Since l never exceeds what is left, the unsigned subtraction cannot
  // wrap.
  for (std::size_t o = 0; cfg.size() - o >= 2;) {
    std::size_t l = cfg[o];
    std::uint8_t t = cfg[o + 1];
    // A length below 2 could stall the walk and one past the end would read outside cfg; what was
    // gathered so far is kept.
    if (l < 2 || l > cfg.size() - o)
      break;
    if (t == 4 && l >= 9) {
      // Alternate settings repeat the interface number, so only the first descriptor of each
      // number is listed.
      if (vistas.insert(cfg[o + 2]).second)
        d.interfaces.push_back({cfg[o + 5], cfg[o + 6], cfg[o + 7]});
    } else if (t == 5 && l >= 7) {
      // The key is the full address, direction bit included, so 0x81 and 0x01 are separate
      // entries. The low two attribute bits give the transfer type, and a repeated address keeps
      // the last one seen.
      r.eps[cfg[o + 2]] = static_cast<TipoTransferencia>(cfg[o + 3] & 3);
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

Resultado<std::shared_ptr<Pendente>> AparelhoUsbDk::Enviar(TipoTransferencia tipo,
                                                           std::uint8_t endpoint, bool in,
                                                           std::span<const std::uint8_t> dados,
                                                           std::size_t tamanho) {
  auto t = ap_->Enviar(tipo, endpoint, in, dados, tamanho);
  if (!t)
    return t.erro();
  // Converts the capture layer's handle into the shared Pendente that the engine expects.
  return std::shared_ptr<Pendente>(std::move(*t));
}

} // namespace tavrel::usbip

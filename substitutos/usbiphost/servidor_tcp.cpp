#include "usbiphost/servidor_tcp.hpp"

#include "comum/linha.hpp"

namespace tavrel::usbiphost {

Resultado<std::unique_ptr<ServidorTCP>> ServidorTCP::Capturar(const std::string &id,
                                                              std::uint16_t porta) {
  auto lista = usbdk::Listar();
  if (!lista)
    return lista.erro();
  const usbdk::Info *info = nullptr;
  for (auto &i : *lista)
    if (i.IDWindows() == id)
      info = &i;
  if (!info)
    return Erro("aparelho nao encontrado (foi desplugado?)");
  std::unique_ptr<ServidorTCP> s(new ServidorTCP);
  auto exp = usbip::ExportarUsbDk("1-1", *info);
  if (!exp)
    return exp.erro();
  s->exp_ = std::move(*exp);
  auto escuta = usbip::EscutaTCP::Abrir(porta);
  if (!escuta)
    return escuta.erro();
  s->escuta_ = std::move(*escuta);
  auto ap = usbdk::Iniciar(*info);
  if (!ap)
    return ap.erro();
  s->ap_ = std::make_unique<usbip::AparelhoUsbDk>(std::move(*ap));
  s->aceitador_ = std::thread([p = s.get()] { p->aceitar(); });
  return s;
}

void ServidorTCP::aceitar() {
  for (;;) {
    auto conn = escuta_->Aceitar();
    if (!conn)
      return;
    std::shared_ptr<Conexao> c = std::move(*conn);
    std::lock_guard trava(mu_);
    abertas_.push_back(c);
    conexoes_.emplace_back([this, c] {
      Erro fim;
      {
        // Uma linha por conexão: num socket, a escrita das respostas pode esperar, e uma
        // conexão parada não segura as outras.
        LinhaES linha;
        fim = usbip::ServirComRegistro(*c, linha, *ap_, &reg_, exp_);
      }
      c->Close();
      std::lock_guard t(mu_);
      fins_.push_back(fim);
      cv_.notify_all();
    });
  }
}

std::vector<Erro> ServidorTCP::Fins() {
  std::lock_guard trava(mu_);
  return fins_;
}

bool ServidorTCP::EsperarFins(std::size_t n, std::chrono::milliseconds prazo) {
  std::unique_lock trava(mu_);
  // Counts ends since the start, so connections that finished before the call are included.
  return cv_.wait_for(trava, prazo, [&] { return fins_.size() >= n; });
}

Erro ServidorTCP::Encerrar() {
  if (encerrado_)
    return {};
  encerrado_ = true;
  escuta_->Fechar();
  // Once this join returns, the lists no longer grow and can be walked without mu_, which
  // finishing connection threads still need.
  aceitador_.join();
  // Nenhuma conexão nova entra depois do aceitador.
  for (auto &c : abertas_)
    c->Close();
  for (auto &t : conexoes_)
    t.join();
  return ap_->Parar();
}

ServidorTCP::~ServidorTCP() { Encerrar(); }

} // namespace tavrel::usbiphost

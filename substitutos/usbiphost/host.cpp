/*
 * Builds USB/IP requests, writes them to one connection and pairs each reply with its waiting
 * callback by sequence number. Listar and Importar read their answers straight from the
 * connection; once reception starts, receber owns the reading side. Submeter and Desfazer register
 * a callback in aguardando_ under mu_ before writing, and receber takes it out before running it
 * on the receive thread, outside the lock. When reception ends, the reason is stored in erro_,
 * which refuses new requests, and the callbacks still in aguardando_ get a reply of type 0.
 */
#include "usbiphost/host.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "usbdk/transferencia.hpp"
#include "usbip/conexao.hpp"
#include "usbip/conexao_tcp.hpp"

namespace tavrel::usbiphost {

using namespace usbip;

Pedido Pedido::controle(std::uint8_t tipo, std::uint8_t pedido, std::uint16_t valor,
                        std::uint16_t indice, std::uint16_t comprimento,
                        std::vector<std::uint8_t> dados) {
  Pedido p;
  p.endpoint = 0;
  // Bit 7 of the request type gives the direction: 0x80 makes an IN request, 0x00 an OUT one.
  p.in = (tipo & 0x80) != 0;
  p.tamanho = comprimento;
  p.dados = std::move(dados);
  p.setup = usbdk::pacoteSetup(tipo, pedido, valor, indice, comprimento);
  return p;
}

Cliente::Cliente(std::unique_ptr<Conexao> c) : c_(std::move(c)) {}

Cliente::~Cliente() { Fechar(); }

Resultado<std::unique_ptr<Cliente>> Cliente::Conectar(const std::string &host,
                                                      std::uint16_t porta) {
  auto c = ConectarTCP(host, porta);
  if (!c)
    return c.erro();
  return std::make_unique<Cliente>(std::move(*c));
}

namespace {
// O aparelho importado: busnum 1, devnum 1.
constexpr std::uint32_t DevID = 0x00010001;

// Checks only version and code; the status goes out through the reference for the caller to judge.
// A stream that ends here counts as unexpected, because a reply was due.
Erro lerOp(Leitor &r, std::uint16_t esperado, std::uint32_t &status) {
  std::array<std::uint8_t, TamanhoOp> b;
  if (Erro e = r.lerTudo(b))
    return e.e(TipoErro::Fim) ? erroEOFInesperado() : e;
  CabecalhoOp cab = lerCabecalhoOp(b);
  if (cab.Versao != VersaoUsbip || cab.Codigo != esperado)
    return Erro(fmt::format("resposta USB/IP inesperada: versao 0x{:04x} codigo 0x{:04x}",
                            cab.Versao, cab.Codigo));
  status = static_cast<std::uint32_t>(cab.Status);
  return {};
}

std::array<std::uint8_t, TamanhoOp> op(std::uint16_t codigo) {
  std::array<std::uint8_t, TamanhoOp> b;
  escrever(CabecalhoOp{.Codigo = codigo}, b);
  return b;
}
} // namespace

Resultado<std::vector<DescricaoDispositivo>> Cliente::Listar() {
  if (Erro e = c_->Write(op(OpReqDevlist)).erro())
    return e;
  // Só esta leitura usa o fluxo: o Leitor pode antecipar à vontade.
  Leitor r(*c_);
  std::uint32_t status;
  if (Erro e = lerOp(r, OpRepDevlist, status))
    return e;
  if (status != 0)
    return Erro(fmt::format("lista recusada (status {})", status));
  std::array<std::uint8_t, 4> qb;
  if (Erro e = r.lerTudo(qb))
    return e;
  std::uint32_t quantos = le32be(qb.data());
  // The count comes from the other side, so it is bounded before it drives the loop.
  if (quantos > 256)
    return Erro("lista de aparelhos grande demais");
  std::vector<DescricaoDispositivo> v;
  for (std::uint32_t i = 0; i < quantos; ++i) {
    std::array<std::uint8_t, TamanhoRegistroAparelho> reg;
    if (Erro e = r.lerTudo(reg))
      return e;
    DescricaoDispositivo d = lerRegistroAparelho(reg);
    // Each device record is followed by its bNumInterfaces interface records; leaving one unread
    // would shift the start of the next device.
    for (int k = 0; k < d.bNumInterfaces; ++k) {
      std::array<std::uint8_t, TamanhoRegistroInterface> ib;
      if (Erro e = r.lerTudo(ib))
        return e;
      d.interfaces.push_back(lerRegistroInterface(ib));
    }
    v.push_back(std::move(d));
  }
  return v;
}

Resultado<DescricaoDispositivo> Cliente::Importar(const std::string &busid, bool receber) {
  std::array<std::uint8_t, TamanhoOp + TamanhoBusID> pedido;
  auto cab = op(OpReqImport);
  auto id = escreverBusID(busid);
  std::copy(cab.begin(), cab.end(), pedido.begin());
  std::copy(id.begin(), id.end(), pedido.begin() + TamanhoOp);
  if (Erro e = c_->Write(pedido).erro())
    return e;
  // Sem leitura antecipada: depois da resposta, o fluxo é da tarefa de recepção.
  Leitor r(*c_, 1);
  std::uint32_t status;
  if (Erro e = lerOp(r, OpRepImport, status))
    return e;
  if (status != 0)
    return Erro(fmt::format("importacao de {} recusada (status {})", busid, status));
  std::array<std::uint8_t, TamanhoRegistroAparelho> reg;
  if (Erro e = r.lerTudo(reg))
    return e.e(TipoErro::Fim) ? erroEOFInesperado() : e;
  // Reception starts only after the whole device record is read, since two readers on one
  // connection would take each other's bytes.
  if (receber)
    ComecarRecepcao();
  return lerRegistroAparelho(reg);
}

// Call it once per connection: assigning over a thread that is still joinable terminates the
// program.
void Cliente::ComecarRecepcao() {
  recepcao_ = std::thread([this] { receber(); });
}

// muEscrita_ keeps messages from concurrent callers from interleaving. It is separate from mu_, so
// a slow write does not stop receber from matching replies.
Erro Cliente::enviar(std::span<const std::uint8_t> b) {
  std::lock_guard trava(muEscrita_);
  return c_->Write(b).erro();
}

Resultado<std::uint32_t> Cliente::Submeter(const Pedido &p, AoResponder f) {
  std::uint32_t seq = proximo_++;
  // An OUT length never falls below the data carried: tamanho 0 with 512 bytes gives 512, while
  // tamanho 64 with 10 bytes stays 64.
  std::uint32_t tamanho =
      p.in ? p.tamanho : std::max<std::uint32_t>(p.tamanho, std::uint32_t(p.dados.size()));
  std::vector<DescritorIso> iso(p.pacotes > 0 ? std::size_t(p.pacotes) : 0);
  std::vector<std::uint8_t> b;
  anexar(b,
         {.Tipo = CmdSubmit,
          .Seq = seq,
          .DevID = DevID,
          .Direcao = p.in ? 1u : 0u,
          .Endpoint = p.endpoint,
          .Flags = p.flags,
          .Tamanho = static_cast<std::int32_t>(tamanho),
          .Pacotes = p.pacotes,
          .Setup = p.setup},
         p.in ? std::span<const std::uint8_t>() : p.dados, iso);
  {
    // Registration precedes the write because the reply can arrive before enviar returns, and
    // receber treats an unknown seqnum as fatal. Testing erro_ under the same lock means an entry
    // is either refused here or present when encerrarPendentes sweeps.
    std::lock_guard trava(mu_);
    if (erro_)
      return erro_;
    aguardando_[seq] = {p.in, std::move(f)};
  }
  if (Erro e = enviar(b)) {
    std::lock_guard trava(mu_);
    aguardando_.erase(seq);
    return e;
  }
  return seq;
}

Resultado<std::uint32_t> Cliente::Desfazer(std::uint32_t alvo, AoResponder f) {
  std::uint32_t seq = proximo_++;
  std::vector<std::uint8_t> b;
  anexar(b, {.Tipo = CmdUnlink, .Seq = seq, .DevID = DevID, .SeqAlvo = alvo});
  {
    std::lock_guard trava(mu_);
    if (erro_)
      return erro_;
    // Both maps change under one lock because receber compares them to tell whether a reply has
    // the right type.
    aguardando_[seq] = {false, std::move(f)};
    unlinks_[seq] = alvo;
  }
  if (Erro e = enviar(b)) {
    std::lock_guard trava(mu_);
    aguardando_.erase(seq);
    unlinks_.erase(seq);
    return e;
  }
  return seq;
}

// Blocks until the receive thread delivers the reply, so calling it from a callback would stall
// that thread until the deadline.
Resultado<Resposta> Cliente::Transferir(const Pedido &p, std::chrono::milliseconds prazo) {
  // The promise is shared because the callback can outlive this call: after a timeout the request
  // stays registered, and a late reply still sets the value.
  auto promessa = std::make_shared<std::promise<Resposta>>();
  auto futuro = promessa->get_future();
  auto s = Submeter(p, [promessa](Resposta r) { promessa->set_value(std::move(r)); });
  if (!s)
    return s.erro();
  if (futuro.wait_for(prazo) != std::future_status::ready)
    return Erro(fmt::format("sem resposta para o seqnum {}", *s), TipoErro::Tempo);
  Resposta r = futuro.get();
  if (r.Tipo == 0)
    return ErroRecepcao();
  return r;
}

Resultado<Enumeracao> Cliente::Enumerar() {
  Enumeracao e;
  auto dev = Transferir(Pedido::controle(0x80, 6, 0x0100, 0, 18));
  if (!dev)
    return dev.erro();
  if (dev->Status != 0 || dev->Dados.size() < 18)
    return Erro(
        fmt::format("descritor do aparelho: status {}, {} bytes", dev->Status, dev->Dados.size()));
  e.dispositivo = std::move(dev->Dados);
  // The 9-byte header comes first because its bytes 2 and 3 hold the full length, low byte first:
  // 0x20 0x00 means 32 bytes for the second read.
  auto cab = Transferir(Pedido::controle(0x80, 6, 0x0200, 0, 9));
  if (!cab)
    return cab.erro();
  if (cab->Status != 0 || cab->Dados.size() < 9)
    return Erro(fmt::format("descritor de configuracao: status {}", cab->Status));
  std::uint16_t total = le16(&cab->Dados[2]);
  auto cfg = Transferir(Pedido::controle(0x80, 6, 0x0200, 0, total));
  if (!cfg)
    return cfg.erro();
  if (cfg->Status != 0 || cfg->Dados.size() != total)
    return Erro(fmt::format("configuracao: status {}, {} de {} bytes", cfg->Status,
                            cfg->Dados.size(), total));
  e.configuracao = std::move(cfg->Dados);
  auto set = Transferir(Pedido::controle(0x00, 9, e.configuracao[5], 0, 0));
  if (!set)
    return set.erro();
  if (set->Status != 0)
    return Erro(fmt::format("SET_CONFIGURATION: status {}", set->Status));
  return e;
}

void Cliente::receber() {
  Leitor r(*c_);
  Erro motivo;
  for (;;) {
    std::array<std::uint8_t, TamanhoCabecalhoURB> h;
    if (Erro e = r.lerTudo(h)) {
      motivo = e;
      break;
    }
    Resposta resp;
    static_cast<CabecalhoURB &>(resp) = lerCabecalhoURB(h);
    AoResponder f, fAlvo;
    bool in = false;
    {
      std::lock_guard trava(mu_);
      auto it = aguardando_.find(resp.Seq);
      // The reply type must agree with what was sent: a RET_SUBMIT whose seqnum is in unlinks_ is
      // rejected just like an unknown seqnum. Reception then ends, since the entry's direction is
      // what tells whether data follows the header.
      bool conhecido =
          it != aguardando_.end() && (resp.Tipo == RetUnlink) == (unlinks_.count(resp.Seq) == 1);
      if (!conhecido) {
        motivo =
            Erro(fmt::format("resposta {} para o seqnum desconhecido {}", resp.Tipo, resp.Seq));
        break;
      }
      in = it->second.in;
      // The callback is moved out under the lock and run after it, so it may itself call Submeter
      // or Desfazer, which lock mu_.
      f = std::move(it->second.f);
      aguardando_.erase(it);
      if (resp.Tipo == RetUnlink) {
        std::uint32_t alvo = unlinks_[resp.Seq];
        unlinks_.erase(resp.Seq);
        // Cancelado: o alvo não terá RET_SUBMIT; recebe este RET_UNLINK no lugar.
        if (resp.Status == StatusECONNRESET) {
          // If unlink 6 cancels request 5, both entries go now. If 5 was already answered, the
          // search finds nothing and only the unlink's callback runs.
          auto a = aguardando_.find(alvo);
          if (a != aguardando_.end()) {
            fAlvo = std::move(a->second.f);
            aguardando_.erase(a);
          }
        }
      }
    }
    // Só respostas IN trazem dados depois do cabeçalho.
    if (resp.Tipo == RetSubmit && in && resp.Real > 0) {
      if (resp.Real > TamanhoMaximo) {
        motivo = Erro("resposta grande demais");
        break;
      }
      if (Erro e = r.lerTudo(resp.Dados, resp.Real)) {
        motivo = e.e(TipoErro::Fim) ? erroEOFInesperado() : e;
        break;
      }
    }
    // The target is told before the unlink's own callback, and it gets a copy whose Seq is the
    // unlink's (6, not 5).
    if (fAlvo)
      fAlvo(resp);
    if (f)
      f(std::move(resp));
  }
  {
    // erro_ is set before the sweep, so no request can register after the map has been emptied.
    std::lock_guard trava(mu_);
    erro_ = motivo ? motivo : Erro("conexao encerrada");
  }
  encerrarPendentes();
}

void Cliente::encerrarPendentes() {
  std::map<std::uint32_t, Aguardando> resto;
  {
    std::lock_guard trava(mu_);
    // Swapping the map out lets the callbacks run without mu_ held.
    resto.swap(aguardando_);
    unlinks_.clear();
  }
  for (auto &[seq, a] : resto)
    if (a.f)
      a.f(Resposta{{.Seq = seq, .Status = StatusESHUTDOWN}});
}

void Cliente::Fechar() {
  // Closing comes before the join because receber leaves its loop only on a failed read or a bad
  // reply. A callback must not call this, as the thread would be joining itself.
  c_->Close();
  if (recepcao_.joinable())
    recepcao_.join();
}

Erro Cliente::ErroRecepcao() {
  std::lock_guard trava(mu_);
  return erro_;
}

std::size_t Cliente::EmAndamento() {
  std::lock_guard trava(mu_);
  // Unlinks awaiting their reply count too, not just transfers.
  return aguardando_.size();
}

} // namespace tavrel::usbiphost

#include "usbip/servidor.hpp"

#include <fmt/format.h>

#include "comum/texto.hpp"

namespace tavrel::usbip {

namespace {

std::vector<std::uint8_t> op(std::uint16_t codigo, std::int32_t status) {
  std::vector<std::uint8_t> b(TamanhoOp);
  escrever(CabecalhoOp{.Codigo = codigo, .Status = status},
           std::span<std::uint8_t, TamanhoOp>(b.data(), TamanhoOp));
  return b;
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                    const std::vector<std::uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

} // namespace

Resultado<std::unique_ptr<Atendimento>> Atendimento::Novo(Conexao &conn, Agenda &agenda,
                                                          Aparelho &ap, Registro *reg,
                                                          const Exportado &exp,
                                                          Conexao::Escrita semEspera) {
  auto desc = descrever(exp.BusID, exp.Velocidade, exp.Descritor, exp.Configuracao);
  if (!desc)
    return desc.erro();
  return std::unique_ptr<Atendimento>(
      new Atendimento(conn, agenda, ap, reg, exp, std::move(*desc), std::move(semEspera)));
}

Atendimento::Atendimento(Conexao &conn, Agenda &agenda, Aparelho &ap, Registro *reg,
                         const Exportado &exp, Descricao desc, Conexao::Escrita semEspera)
    : reg_(reg), exp_(exp), dispositivo_(desc.dispositivo),
      sessao_(conn, agenda, ap, std::move(desc.eps), reg, vidDe(exp.Descritor),
              std::move(semEspera)) {}

bool Atendimento::consumir(std::span<const std::uint8_t> b) {
  std::lock_guard trava(mu_);
  while (fase_ == Fase::Pedido && !b.empty()) {
    const std::size_t quer = codigo_ == OpReqImport ? TamanhoOp + TamanhoBusID : TamanhoOp;
    std::size_t n = std::min(quer - pedido_.size(), b.size());
    pedido_.insert(pedido_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    b = b.subspan(n);
    if (pedido_.size() < quer)
      break;
    if (quer == TamanhoOp) {
      // Da requisição só o código conta: versão e status são ignorados.
      codigo_ = lerCabecalhoOp(std::span<const std::uint8_t, TamanhoOp>(pedido_.data(), TamanhoOp))
                    .Codigo;
      if (codigo_ == OpReqImport)
        continue; // falta o busid
    }
    decidir();
  }
  if (fase_ == Fase::Fim)
    return false;
  return b.empty() || sessao_.consumir(b);
}

void Atendimento::decidir() {
  fase_ = Fase::Fim;
  if (codigo_ == OpReqDevlist) {
    sessao_.responderBytes(op(OpRepDevlist, 0) + std::vector<std::uint8_t>{0, 0, 0, 1} +
                           dispositivo_.serializar(true));
    return;
  }
  if (codigo_ != OpReqImport) {
    falha_ = Erro(fmt::format("operacao USB/IP desconhecida 0x{:04x}", codigo_));
    return;
  }
  std::string pedido = lerBusID(
      std::span<const std::uint8_t, TamanhoBusID>(pedido_.data() + TamanhoOp, TamanhoBusID));
  if (pedido != exp_.BusID) {
    sessao_.responderBytes(op(OpRepImport, 1));
    falha_ = Erro(fmt::format("busid pedido {}, oferecido {}", citar(pedido), citar(exp_.BusID)));
    return;
  }
  sessao_.responderBytes(op(OpRepImport, 0) + dispositivo_.serializar(false));
  if (reg_) {
    reg_->anotar(fmt::format("IMPORT busid={} velocidade={}", pedido, exp_.Velocidade));
    reg_->anotar("descritor=" + paraHex(exp_.Descritor));
    reg_->anotar("configuracao=" + paraHex(exp_.Configuracao));
  }
  fase_ = Fase::Comandos;
}

void Atendimento::terminar(Erro leitura, std::function<void(Erro)> aoFim) {
  Fase fase;
  {
    std::lock_guard trava(mu_);
    fase = fase_;
    // O par que some no meio do pedido o cortou; antes do primeiro byte, é o fim normal.
    if (falha_)
      leitura = falha_;
    else if (fase == Fase::Pedido && !pedido_.empty() && leitura.e(TipoErro::Fim))
      leitura = erroEOFInesperado();
  }
  if (fase == Fase::Comandos && reg_)
    aoFim = [reg = reg_, aoFim = std::move(aoFim)](Erro e) {
      reg->anotar("FIM sessao: " + (e ? e.texto() : std::string("<nil>")));
      aoFim(std::move(e));
    };
  sessao_.terminar(std::move(leitura), std::move(aoFim));
}

Erro ServirComRegistro(Conexao &conn, Agenda &agenda, Aparelho &ap, Registro *reg,
                       const Exportado &exp, Conexao::Escrita semEspera) {
  auto a = Atendimento::Novo(conn, agenda, ap, reg, exp, std::move(semEspera));
  if (!a)
    return a.erro();
  Leitor r(conn, TamanhoLeitura);
  return servirLendo(conn, r, **a);
}

} // namespace tavrel::usbip

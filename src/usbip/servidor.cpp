#include "usbip/servidor.hpp"

#include <fmt/format.h>

namespace tavrel::usbip {

Erro ServirComRegistro(Conexao &conn, Agenda &agenda, Aparelho &ap, Registro *reg,
                       const Exportado &exp, Conexao::Escrita semEspera) {
  auto desc = descrever(exp.BusID, exp.Velocidade, exp.Descritor, exp.Configuracao);
  if (!desc)
    return desc.erro();
  Leitor r(conn, TamanhoLeitura);
  std::array<std::uint8_t, TamanhoOp> cab;
  if (Erro e = r.lerTudo(cab))
    return e;
  // Da requisição só o código conta: versão e status são ignorados.
  std::uint16_t codigo = lerCabecalhoOp(cab).Codigo;
  if (codigo == OpReqImport) {
    std::array<std::uint8_t, TamanhoBusID> bruto;
    if (Erro e = r.lerTudo(bruto))
      return e;
    std::string pedido = lerBusID(bruto);
    if (pedido != exp.BusID) {
      escreverOp(conn, OpRepImport, 1);
      return Erro(fmt::format("busid pedido {}, oferecido {}", citar(pedido), citar(exp.BusID)));
    }
    if (Erro e = escreverOp(conn, OpRepImport, 0))
      return e;
    if (Erro e = escrever(conn, desc->dispositivo, false))
      return e;
    if (reg) {
      reg->anotar(fmt::format("IMPORT busid={} velocidade={}", pedido, exp.Velocidade));
      reg->anotar("descritor=" + hex(exp.Descritor));
      reg->anotar("configuracao=" + hex(exp.Configuracao));
    }
    Sessao s(conn, agenda, ap, std::move(desc->eps), reg, vidDe(exp.Descritor),
             std::move(semEspera));
    Erro fim = s.laco(r);
    if (reg)
      reg->anotar("FIM sessao: " + (fim ? fim.texto() : std::string("<nil>")));
    return fim;
  }
  if (codigo == OpReqDevlist) {
    escreverOp(conn, OpRepDevlist, 0);
    std::array<std::uint8_t, 4> quantos{0, 0, 0, 1};
    conn.Write(quantos);
    return escrever(conn, desc->dispositivo, true);
  }
  return Erro(fmt::format("operacao USB/IP desconhecida 0x{:04x}", codigo));
}

} // namespace tavrel::usbip

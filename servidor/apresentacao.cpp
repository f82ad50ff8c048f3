/*
 * Decides what a control session's first message entitles it to. lerOla parses and normalizes the
 * text; apresentar then checks the address block and resolves the credential to an account by
 * role. A refusal ends the process early, while a bad credential just leaves conta empty, so
 * callers must test both.
 */
#include "servidor/apresentacao.hpp"

#include "comum/texto.hpp"
#include "servidor/central.hpp"
#include "servidor/cripto.hpp"

namespace tavrel::servidor {

namespace {

bool ehToken(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace

Apresentacao lerOla(std::string_view texto) {
  Apresentacao a;
  auto m = protocolo::decodificar<protocolo::Mensagem>(texto);
  if (!m || m->Tipo != protocolo::tipos::Ola || !m->Ola) {
    a.recusa = Recusa{"", "A primeira mensagem precisa ser o ola."};
    return a;
  }
  // o refers to the copy inside a, so trimming and the default name reach the caller.
  protocolo::Ola &o = a.ola = *m->Ola;
  o.Nome = aparar(o.Nome);
  if (!noValido(o.ID) || !textoValido(o.Nome, 240) || !textoValido(o.Modo, 32) ||
      o.Credencial.size() > 512 ||
      (o.Papel != protocolo::PapelTecnico && o.Papel != protocolo::PapelCliente)) {
    a.recusa = Recusa{"", "Apresentação inválida."};
    return a;
  }
  if (o.Nome.empty())
    o.Nome = "PC sem nome";
  return a;
}

Apresentacao apresentar(Banco &banco, Bloqueio &bloqueio, std::string_view texto,
                        const std::string &endereco) {
  Apresentacao a = lerOla(texto);
  if (a.recusa)
    return a;
  if (bloqueio.bloqueado(endereco)) {
    a.recusa = Recusa{protocolo::codigos::Bloqueado, Bloqueio::Texto};
    return a;
  }
  // Um código colado de uma mensagem ou página pode trazer espaços Unicode nas pontas.
  const std::string cred(AparaEspacos(a.ola.Credencial));
  if (a.ola.Papel == protocolo::PapelTecnico) {
    if (!cred.empty())
      a.conta = banco.tokenLogin(sha256Hex(cred));
  } else if (ehToken(cred)) {
    // A credential shaped like a token is looked up only as one, together with the node ID; a miss
    // is not retried as a code.
    a.conta = banco.tokenCliente(sha256Hex(cred), a.ola.ID);
  } else if (auto norm = normalizarCodigo(cred); norm.size() >= 8) {
    if (auto c = banco.contaPorCodigo(norm)) {
      a.conta = c->id;
      a.porCodigo = true;
    }
  }
  return a;
}

} // namespace tavrel::servidor

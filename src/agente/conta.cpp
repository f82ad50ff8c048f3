// Entrada e saída da conta do técnico e a revogação dos tokens que ficaram pendentes.
#include "agente/agente.hpp"
#include "agente/rede.hpp"
#include "comum/log.hpp"

namespace tavrel::agente {

// An empty chaveCadastro means login; otherwise the same request goes to the registration route. A
// failed request returns before the configuration or the state is touched.
Erro Agente::Entrar(const std::string &servidor, const std::string &email, const std::string &senha,
                    const std::string &chaveCadastro) {
  protocolo::PedidoLogin pedido{.Email = email, .Senha = senha, .ChaveCadastro = chaveCadastro};
  protocolo::RespostaLogin resposta;
  if (Erro e = postar(servidor, chaveCadastro.empty() ? "/api/entrar" : "/api/cadastrar", "",
                      protocolo::Json(pedido), resposta))
    return e;
  {
    std::lock_guard trava(cfg_->mu);
    cfg_->Servidor = servidor;
    cfg_->Credencial = resposta.Token;
    cfg_->Email = resposta.Conta.Email;
  }
  if (Erro e = cfg_->Salvar())
    return e;
  {
    std::lock_guard trava(mu_);
    estado_.Conta = resposta.Conta;
    estado_.Nos.clear();
  }
  Reconectar();
  return {};
}

// The disconnects are queued first, while the connection that carries them still exists. Revoking
// the token on the server is left to a background task, so signing out does not wait for it.
void Agente::Sair() {
  EncerrarTudo();
  std::string servidor, credencial;
  {
    std::lock_guard trava(cfg_->mu);
    servidor = cfg_->Servidor;
    credencial = cfg_->Credencial;
    cfg_->Credencial.clear();
    cfg_->Email.clear();
  }
  if (!credencial.empty())
    cfg_->anotarSaida(servidor, credencial);
  cfg_->Salvar();
  {
    std::lock_guard trava(mu_);
    estado_.Conta.reset();
    estado_.Saldo.reset();
    estado_.Nos.clear();
    estado_.UsoAte.reset();
    estado_.PrecisaCredencial = true;
  }
  Reconectar();
  notificar();
  emSegundoPlano([this] { revogarPendentes(); });
}

// muSair_ lets one pass run at a time. The loop walks a copy of the list, so concluirSaida can
// change the original meanwhile.
void Agente::revogarPendentes() {
  std::lock_guard trava(muSair_);
  for (const auto &p : cfg_->saidasPendentes()) {
    Erro e = revogar(p.Servidor, p.Token);
    // An entry stays for a later pass only if the error merits a retry; success and final refusals
    // both remove it.
    if (e && tentarSairDeNovo(e)) {
      logf("sair da conta: o servidor ainda nao confirmou ({}); fica para a proxima", e.texto());
      continue;
    }
    cfg_->concluirSaida(p.Token);
  }
}

// Unlike Sair, this keeps the e-mail and notes no token for revocation.
void Agente::esquecerCredencial() {
  PararTudo();
  {
    std::lock_guard trava(cfg_->mu);
    cfg_->Credencial.clear();
  }
  cfg_->Salvar();
  Reconectar();
}

} // namespace tavrel::agente

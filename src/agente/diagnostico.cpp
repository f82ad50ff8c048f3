// Envio de relatórios de diagnóstico ao servidor.
#include <ctime>

#include "agente/agente.hpp"
#include "agente/diagnostico.hpp"
#include "agente/rede.hpp"
#include "comum/hora.hpp"
#include "comum/log.hpp"
#include "tavrel/construcao.hpp"

namespace tavrel::agente {

// Builds the report as a header line, a line with reason and time, a blank line and the text.
std::string montarRelatorio(std::string_view versao, std::string_view papel, std::string_view nome,
                            std::string_view id, std::string_view motivo, std::string_view quando,
                            std::string_view texto) {
  std::string r = fmt::format("Tavrel {} · {} · PC {} ({}) · windows\n{} · {}\n\n", versao, papel,
                              nome, id, motivo, quando);
  r.append(texto);
  // The limit counts bytes and includes the header. The marker is added after the cut, so a cut
  // report has 921600 + 11 = 921611 bytes.
  if (r.size() > LimiteRelatorio) {
    r.resize(LimiteRelatorio);
    r += "\n(cortado)\n";
  }
  return r;
}

Erro Agente::EnviarDiagnostico(const std::string &motivo, const std::string &texto) {
  // One call returns the three values together, so no configuration lock is held during the
  // request.
  auto [servidor, credencial, nome] = cfg_->Atual();
  if (servidor.empty() || credencial.empty())
    return Erro("sem login");
  PedidoHTTP p;
  p.url = BaseHTTP(servidor) + "/api/diagnostico";
  // The address comes from the configuration, so the composed URL is checked before the credential
  // goes into a header.
  if (!UrlValida(p.url))
    return Erro("endereco do servidor invalido");
  p.corpo = montarRelatorio(construcao::Versao, papel_, nome, id_, motivo,
                            textoRfc3339(horaLocal(std::time(nullptr))), texto);
  p.cabecalhos = {{"Content-Type", "text/plain; charset=utf-8"},
                  {"Authorization", "Bearer " + credencial},
                  {"X-No", id_}};
  p.limiteCorpo = 0;
  auto r = clienteHTTP(std::chrono::seconds(30)).Enviar(p);
  // Getting no response is the client's error. Any response is logged with its status, and 200 or
  // 204 means delivered; a 500 returns "servidor respondeu 500".
  if (!r) {
    logf("diagnostico nao enviado: {}", r.erro().texto());
    return r.erro();
  }
  logf("diagnostico enviado ({}): {}", motivo, r->status);
  if (r->status == 200 || r->status == 204)
    return {};
  return Erro(fmt::format("servidor respondeu {}", r->status));
}

// Drops the result, for callers with nothing to do about a failure.
void Agente::enviarDiagnostico(const std::string &motivo, const std::string &texto) {
  EnviarDiagnostico(motivo, texto);
}

} // namespace tavrel::agente

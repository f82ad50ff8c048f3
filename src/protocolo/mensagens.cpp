/*
 * Turns the control-session records into JSON and back, with to_json and from_json pairs that the
 * JSON library finds by overload, so converting a Mensagem pulls in the conversions of the records
 * nested in it. Outgoing data goes from a record through to_json to textoJSON; incoming text goes
 * through decodificar, which parses it, insists on an object and hands it to from_json. Key names
 * are spelled out in both halves of a pair, so a new or renamed field must change in both. No
 * state is kept between calls.
 */
#include "protocolo/mensagens.hpp"

#include "protocolo/json.hpp"

namespace tavrel::protocolo {

using json::ler;
using json::omitirVazio;

// Written as a plain string, so the zero instant goes out as "0001-01-01T00:00:00Z" and not as
// null.
void to_json(Json &j, const Tempo &v) { j = v.texto(); }
void from_json(const Json &j, Tempo &v) { json::converter(j, "tempo", v); }

void to_json(Json &j, const Dispositivo &v) {
  j = Json::object();
  j["id"] = v.ID;
  j["nome"] = v.Nome;
  j["descricao"] = v.Descricao;
  j["classe"] = v.Classe;
  j["vid"] = v.VID;
  j["pid"] = v.PID;
  j["driver"] = v.Driver;
  // Written even when false, unlike pede_confirmacao below, whose key appears only when true.
  j["bloqueado"] = v.Bloqueado;
  omitirVazio(j, "firmware", v.Firmware);
  omitirVazio(j, "em_uso_por", v.EmUsoPor);
  omitirVazio(j, "em_uso_por_nome", v.EmUsoPorNome);
  omitirVazio(j, "recomendacao", v.Recomendacao);
  omitirVazio(j, "pago_ate", v.PagoAte);
  omitirVazio(j, "pede_confirmacao", v.PedeConfirmacao);
}
void from_json(const Json &j, Dispositivo &v) {
  ler(j, "id", v.ID);
  ler(j, "nome", v.Nome);
  ler(j, "descricao", v.Descricao);
  ler(j, "classe", v.Classe);
  ler(j, "vid", v.VID);
  ler(j, "pid", v.PID);
  ler(j, "driver", v.Driver);
  ler(j, "bloqueado", v.Bloqueado);
  ler(j, "firmware", v.Firmware);
  ler(j, "em_uso_por", v.EmUsoPor);
  ler(j, "em_uso_por_nome", v.EmUsoPorNome);
  ler(j, "recomendacao", v.Recomendacao);
  ler(j, "pago_ate", v.PagoAte);
  ler(j, "pede_confirmacao", v.PedeConfirmacao);
}

void to_json(Json &j, const No &v) {
  j = Json::object();
  omitirVazio(j, "conta", v.Conta);
  j["id"] = v.ID;
  j["nome"] = v.Nome;
  j["papel"] = v.Papel;
  j["modo"] = v.Modo;
  j["online"] = v.Online;
  j["ultimo_contato"] = v.UltimoContato;
  // Keeps two cases apart: an unset optional gives null, while a list that is known but empty
  // gives []. Leaving out empty lists here would merge the two.
  j["dispositivos"] = v.Dispositivos ? Json(*v.Dispositivos) : Json(nullptr);
}
void from_json(const Json &j, No &v) {
  ler(j, "conta", v.Conta);
  ler(j, "id", v.ID);
  ler(j, "nome", v.Nome);
  ler(j, "papel", v.Papel);
  ler(j, "modo", v.Modo);
  ler(j, "online", v.Online);
  ler(j, "ultimo_contato", v.UltimoContato);
  ler(j, "dispositivos", v.Dispositivos);
}

void to_json(Json &j, const Ola &v) {
  j = Json::object();
  j["id"] = v.ID;
  j["nome"] = v.Nome;
  j["papel"] = v.Papel;
  j["modo"] = v.Modo;
  j["credencial"] = v.Credencial;
  j["versao"] = v.Versao;
  omitirVazio(j, "recursos", v.Recursos);
}
void from_json(const Json &j, Ola &v) {
  ler(j, "id", v.ID);
  ler(j, "nome", v.Nome);
  ler(j, "papel", v.Papel);
  ler(j, "modo", v.Modo);
  ler(j, "credencial", v.Credencial);
  ler(j, "versao", v.Versao);
  ler(j, "recursos", v.Recursos);
}

void to_json(Json &j, const Saldo &v) {
  j = Json::object();
  j["cobra"] = v.Cobra;
  j["conexoes"] = v.Conexoes;
  j["aparelhos"] = v.Aparelhos;
  omitirVazio(j, "plano", v.Plano);
  // A zero drops the key, whereas conexoes and aparelhos are written even at 0.
  omitirVazio(j, "segundos_por_conexao", v.SegundosPorConexao);
}
void from_json(const Json &j, Saldo &v) {
  ler(j, "cobra", v.Cobra);
  ler(j, "conexoes", v.Conexoes);
  ler(j, "aparelhos", v.Aparelhos);
  ler(j, "plano", v.Plano);
  ler(j, "segundos_por_conexao", v.SegundosPorConexao);
}

void to_json(Json &j, const InfoConta &v) {
  j = Json::object();
  j["email"] = v.Email;
  j["codigo_cliente"] = v.CodigoCliente;
}
void from_json(const Json &j, InfoConta &v) {
  ler(j, "email", v.Email);
  ler(j, "codigo_cliente", v.CodigoCliente);
}

void to_json(Json &j, const Mensagem &v) {
  j = Json::object();
  j["tipo"] = v.Tipo;
  omitirVazio(j, "ola", v.Ola);
  // Unlike in No, an empty list here leaves no key at all, so the receiver has to take a missing
  // "dispositivos" as an empty list.
  omitirVazio(j, "dispositivos", v.Dispositivos);
  omitirVazio(j, "nos", v.Nos);
  // The singular "no" and "dispositivo" are plain strings in the envelope; only the plural keys
  // carry whole records.
  omitirVazio(j, "no", v.No);
  omitirVazio(j, "dispositivo", v.Dispositivo);
  omitirVazio(j, "tecnico", v.Tecnico);
  omitirVazio(j, "texto", v.Texto);
  omitirVazio(j, "codigo", v.Codigo);
  omitirVazio(j, "sessao", v.Sessao);
  omitirVazio(j, "canal", v.Canal);
  omitirVazio(j, "conta", v.Conta);
  omitirVazio(j, "token", v.Token);
  omitirVazio(j, "sessoes", v.Sessoes);
  omitirVazio(j, "saldo", v.Saldo);
  omitirVazio(j, "agora", v.Agora);
}
void from_json(const Json &j, Mensagem &v) {
  ler(j, "tipo", v.Tipo);
  ler(j, "ola", v.Ola);
  ler(j, "dispositivos", v.Dispositivos);
  ler(j, "nos", v.Nos);
  ler(j, "no", v.No);
  ler(j, "dispositivo", v.Dispositivo);
  ler(j, "tecnico", v.Tecnico);
  ler(j, "texto", v.Texto);
  ler(j, "codigo", v.Codigo);
  ler(j, "sessao", v.Sessao);
  ler(j, "canal", v.Canal);
  ler(j, "conta", v.Conta);
  ler(j, "token", v.Token);
  ler(j, "sessoes", v.Sessoes);
  ler(j, "saldo", v.Saldo);
  ler(j, "agora", v.Agora);
}

void to_json(Json &j, const PedidoLogin &v) {
  j = Json::object();
  j["email"] = v.Email;
  j["senha"] = v.Senha;
  omitirVazio(j, "chave_cadastro", v.ChaveCadastro);
}
void from_json(const Json &j, PedidoLogin &v) {
  ler(j, "email", v.Email);
  ler(j, "senha", v.Senha);
  ler(j, "chave_cadastro", v.ChaveCadastro);
}

void to_json(Json &j, const RespostaLogin &v) {
  j = Json::object();
  omitirVazio(j, "token", v.Token);
  // Written on failure too: a reply with only Erro set still carries a "conta" object whose two
  // strings are empty.
  j["conta"] = v.Conta;
  omitirVazio(j, "erro", v.Erro);
}
void from_json(const Json &j, RespostaLogin &v) {
  ler(j, "token", v.Token);
  ler(j, "conta", v.Conta);
  ler(j, "erro", v.Erro);
}

std::string textoJSON(const Json &j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class T> Resultado<T> decodificar(std::string_view texto) {
  // With the last argument false, malformed text comes back as a discarded value instead of an
  // exception, hence the test that follows.
  Json j = Json::parse(texto.begin(), texto.end(), nullptr, false);
  if (j.is_discarded())
    return Erro("json invalido");
  // Text such as [1] or 3 is valid JSON and gets past the parse, but has no keys to read.
  if (!j.is_object())
    return Erro("json: esperado um objeto");
  T v{};
  try {
    // A field of the wrong type throws from here, even deep inside a nested record. The
    // half-filled v is then dropped, so the caller gets a complete record or an error.
    from_json(j, v);
  } catch (const std::exception &e) {
    return Erro(e.what());
  }
  return v;
}

// The template body exists only in this .cpp, so these lines produce the code other units link
// against. Decoding another record type needs a line here and a matching extern template in the
// header.
template Resultado<Mensagem> decodificar<Mensagem>(std::string_view);
template Resultado<PedidoLogin> decodificar<PedidoLogin>(std::string_view);
template Resultado<RespostaLogin> decodificar<RespostaLogin>(std::string_view);
template Resultado<Dispositivo> decodificar<Dispositivo>(std::string_view);
template Resultado<No> decodificar<No>(std::string_view);

} // namespace tavrel::protocolo

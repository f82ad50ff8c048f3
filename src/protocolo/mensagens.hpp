// Registros da sessão de controle entre agente e servidor (somente tipos e codificação JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "comum/erro.hpp"
#include "protocolo/json.hpp"
#include "protocolo/tempo.hpp"

namespace tavrel::protocolo {

// Papel de um PC: "tecnico" ou "cliente".
using Papel = std::string;
inline constexpr std::string_view PapelTecnico = "tecnico";
inline constexpr std::string_view PapelCliente = "cliente";

// Versão do protocolo enviada no "ola".
inline constexpr std::int64_t VersaoProtocolo = 5;

// Os tipos de mensagem (campo `tipo` do envelope), nos dois sentidos.
namespace tipos {
inline constexpr char Ola[] = "ola";
inline constexpr char Dispositivos[] = "dispositivos";
inline constexpr char Conectar[] = "conectar";
inline constexpr char Estender[] = "estender";
inline constexpr char Desconectar[] = "desconectar";
inline constexpr char Esquecer[] = "esquecer";
inline constexpr char NovoCodigo[] = "novo_codigo";
inline constexpr char Encerrar[] = "encerrar";
inline constexpr char Falha[] = "falha";
inline constexpr char Erro[] = "erro";
inline constexpr char Aviso[] = "aviso";
inline constexpr char Estado[] = "estado";
inline constexpr char Saldo[] = "saldo";
inline constexpr char Conta[] = "conta";
inline constexpr char Compartilhar[] = "compartilhar";
inline constexpr char Tunel[] = "tunel";
inline constexpr char Sessao[] = "sessao";
inline constexpr char Parar[] = "parar";
} // namespace tipos

// Os códigos de um "erro" que o agente distingue; os outros valem como erro comum.
namespace codigos {
inline constexpr char CredencialInvalida[] = "credencial_invalida";
inline constexpr char Bloqueado[] = "bloqueado";
} // namespace codigos

struct Dispositivo {
  std::string ID;
  std::string Nome;
  std::string Descricao;
  std::string Classe;
  std::string VID;
  std::string PID;
  std::string Driver;
  bool Bloqueado = false;
  std::string Firmware;     // omitido quando vazio
  std::string EmUsoPor;     // omitido quando vazio (preenchido pelo servidor)
  std::string EmUsoPorNome; // omitido quando vazio
  std::string Recomendacao; // omitido quando vazio
  std::optional<Tempo> PagoAte;
  bool PedeConfirmacao = false; // omitido quando falso
  friend bool operator==(const Dispositivo &, const Dispositivo &) = default;
};

struct No {
  std::string Conta; // omitido quando vazio
  std::string ID;
  std::string Nome;
  protocolo::Papel Papel;
  std::string Modo;
  bool Online = false;
  Tempo UltimoContato;
  // Ausente quando o agente do nó nunca informou aparelhos (escrito como null).
  std::optional<std::vector<Dispositivo>> Dispositivos;
  friend bool operator==(const No &, const No &) = default;
};

struct Ola {
  std::string ID;
  std::string Nome;
  protocolo::Papel Papel;
  std::string Modo;
  std::string Credencial;
  std::int64_t Versao = 0;
  std::vector<std::string> Recursos; // omitido quando vazio
  friend bool operator==(const Ola &, const Ola &) = default;
};

struct Saldo {
  bool Cobra = false;
  std::int64_t Conexoes = 0;
  std::int64_t Aparelhos = 0;
  std::string Plano;                   // omitido quando vazio
  std::int64_t SegundosPorConexao = 0; // omitido quando 0
  friend bool operator==(const Saldo &, const Saldo &) = default;
};

struct InfoConta {
  std::string Email;
  std::string CodigoCliente;
  friend bool operator==(const InfoConta &, const InfoConta &) = default;
};

// O envelope: todo campo além de `Tipo` é omitido quando vazio.
struct Mensagem {
  std::string Tipo;
  std::optional<protocolo::Ola> Ola;
  std::vector<protocolo::Dispositivo> Dispositivos;
  std::vector<protocolo::No> Nos;
  std::string No;
  std::string Dispositivo;
  std::string Tecnico;
  std::string Texto;
  std::string Codigo;
  std::string Sessao;
  std::int64_t Canal = 0;
  std::optional<InfoConta> Conta;
  std::string Token;
  std::vector<std::string> Sessoes;
  std::optional<protocolo::Saldo> Saldo;
  std::optional<Tempo> Agora;
  friend bool operator==(const Mensagem &, const Mensagem &) = default;
};

// Pedido de entrada ou cadastro na conta (POST /api/entrar, /api/cadastrar).
struct PedidoLogin {
  std::string Email;
  std::string Senha;
  std::string ChaveCadastro; // omitido quando vazio; transforma a entrada em cadastro
  friend bool operator==(const PedidoLogin &, const PedidoLogin &) = default;
};

struct RespostaLogin {
  std::string Token; // omitido quando vazio
  InfoConta Conta;
  std::string Erro; // omitido quando vazio
  friend bool operator==(const RespostaLogin &, const RespostaLogin &) = default;
};

// Conversões JSON (ordem das chaves e omissões exatas). As de leitura lançam
// nlohmann::json::exception num campo de tipo errado; use decodificar() na borda.
void to_json(Json &j, const Tempo &v);
void from_json(const Json &j, Tempo &v);
void to_json(Json &j, const Dispositivo &v);
void from_json(const Json &j, Dispositivo &v);
void to_json(Json &j, const No &v);
void from_json(const Json &j, No &v);
void to_json(Json &j, const Ola &v);
void from_json(const Json &j, Ola &v);
void to_json(Json &j, const Saldo &v);
void from_json(const Json &j, Saldo &v);
void to_json(Json &j, const InfoConta &v);
void from_json(const Json &j, InfoConta &v);
void to_json(Json &j, const Mensagem &v);
void from_json(const Json &j, Mensagem &v);
void to_json(Json &j, const PedidoLogin &v);
void from_json(const Json &j, PedidoLogin &v);
void to_json(Json &j, const RespostaLogin &v);
void from_json(const Json &j, RespostaLogin &v);

// JSON compacto, idêntico em qualquer compilador ou locale; UTF-8 inválido vira U+FFFD.
std::string textoJSON(const Json &j);

template <class T> std::string codificar(const T &v) { return textoJSON(Json(v)); }

// Decodifica um objeto JSON no registro; JSON malformado, que não seja objeto, ou com campo
// de tipo errado dá erro (nunca lança).
template <class T> Resultado<T> decodificar(std::string_view texto);

extern template Resultado<Mensagem> decodificar<Mensagem>(std::string_view);
extern template Resultado<PedidoLogin> decodificar<PedidoLogin>(std::string_view);
extern template Resultado<RespostaLogin> decodificar<RespostaLogin>(std::string_view);
extern template Resultado<Dispositivo> decodificar<Dispositivo>(std::string_view);
extern template Resultado<No> decodificar<No>(std::string_view);

} // namespace tavrel::protocolo

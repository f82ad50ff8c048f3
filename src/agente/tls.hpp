// O único cliente HTTPS do programa: com o digest esperado do certificado do servidor,
// TLS 1.3 no mínimo, certificado fixado pelo SHA-256 do DER e só https; sem ele,
// a verificação comum de certificados.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "comum/erro.hpp"
#include "comum/sincronia.hpp"

namespace tavrel::agente {

// Textos dos dois erros de conexão recusada pelo próprio cliente.
inline constexpr std::string_view TextoSemCriptografia =
    "conexao sem criptografia recusada (use wss://)";
inline constexpr std::string_view TextoCertificado =
    "certificado do servidor nao confere (servidor falso ou interceptacao)";

Erro errSemCriptografia();
Erro errCertificado();

// Tipos de falha de rede que os textos para o usuário distinguem (códigos de categoriaRede).
enum class FalhaRede { Resolucao = 1, TLS = 2 };
const std::error_category &categoriaRede();
std::error_code codigoRede(FalhaRede f);

struct PedidoHTTP {
  std::string metodo = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  std::string corpo;
  // Lê no máximo isto do corpo da resposta; o resto não é lido.
  std::size_t limiteCorpo = 65536;
};

struct RespostaHTTP {
  int status = 0;
  std::string corpo;
};

// true quando a URL tem esquema, máquina e (opcionalmente) porta e caminho legíveis.
bool UrlValida(std::string_view url);

class ClienteHTTP {
public:
  // Usa o digest configurado (DefinirDigestCertificado, ou o da compilação).
  explicit ClienteHTTP(Duracao tempoLimite);
  // digestHex: 64 dígitos hexadecimais (brancos em volta e caixa ignorados) ou vazio.
  ClienteHTTP(Duracao tempoLimite, std::string_view digestHex);

  // Uma requisição inteira; tempoLimite() vale para ela toda (0 = sem limite).
  Resultado<RespostaHTTP> Enviar(const PedidoHTTP &pedido) const;

  // A recusa de endereços sem TLS quando há certificado fixado, antes de qualquer tráfego.
  // Vale para https/wss (aceitos) e http/ws (recusados com errSemCriptografia).
  Erro checarEsquema(std::string_view url) const;

  Duracao tempoLimite() const { return tempo_; }
  bool fixado() const { return fixado_; }
  // O digest decodificado (32 bytes quando válido); vazio quando não fixado.
  const std::string &digest() const { return digest_; }

private:
  Duracao tempo_;
  bool fixado_ = false;
  std::string digest_;
};

// O cliente de todas as conexões com o servidor.
ClienteHTTP clienteHTTP(Duracao tempoLimite);

// Ponto de injeção do digest esperado (testes e o executor sem janela); o padrão é o da
// compilação. Vale para os clientes criados depois.
void DefinirDigestCertificado(std::string hex);
std::string DigestCertificado();

} // namespace tavrel::agente

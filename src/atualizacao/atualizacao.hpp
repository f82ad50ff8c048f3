// Atualização assinada: manifesto verificado com Ed25519, download conferido e troca do programa.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "atualizacao/cliente_get.hpp"
#include "atualizacao/exe.hpp"
#include "comum/erro.hpp"
#include "tavrel/construcao.hpp"

namespace tavrel::atualizacao {

// O envelope: o corpo inteiro da resposta do manifesto.
struct Assinado {
  std::string Conteudo;   // "conteudo": o manifesto em JSON; a assinatura cobre estes bytes
  std::string Assinatura; // "assinatura": Ed25519 (64 bytes) em base64 padrão
};

struct Arquivo {
  std::string Nome;         // "nome"
  std::string SHA256;       // "sha256": hexadecimal, comparado sem distinguir caixa
  std::int64_t Tamanho = 0; // "tamanho"
};

struct Manifesto {
  std::string Versao;                                    // "versao"
  std::string Publicado;                                 // "publicado": RFC 3339; lido e não usado
  std::map<std::string, atualizacao::Arquivo> Programas; // "programas"
};

using FuncaoProgresso = std::function<void(double fracao)>;

// Uma versão mais nova oferecida pelo servidor.
struct Disponivel {
  std::string Versao;
  atualizacao::Arquivo Arquivo;
  std::string base; // base HTTPS de onde veio o manifesto; o arquivo vem da mesma

  // Baixa e confere o arquivo em programa + ".novo" e devolve esse caminho.
  Resultado<std::filesystem::path> Baixar(ClienteGet &cliente,
                                          const std::filesystem::path &programa,
                                          const FuncaoProgresso &progresso = {}) const;
};

inline constexpr std::size_t LimiteManifesto = 65536;
inline constexpr std::size_t PedacoDownload = 262144;
inline constexpr std::int64_t TamanhoMaximo = 209715200; // 200 MiB

// Verifica a assinatura do envelope com a chave (64 hex) e lê o manifesto.
Resultado<Manifesto> Abrir(std::string_view envelope, std::string_view chaveHex);

// Procura uma versão mais nova; nenhuma e sem erro quer dizer que não há atualização.
Resultado<std::optional<Disponivel>>
Procurar(ClienteGet &cliente, std::string_view base, std::string_view programa,
         std::string_view chaveHex = construcao::ChaveAtualizacao,
         std::string_view versaoAtual = construcao::Versao);

// Põe o arquivo novo no lugar do programa, guardando o anterior em ".antigo".
Erro Trocar(const std::filesystem::path &programa, const std::filesystem::path &novo);

// Apaga o ".antigo" com paciência: o processo antigo pode segurá-lo por um instante.
void LimparAntigo(const std::filesystem::path &programa,
                  std::chrono::milliseconds pausa = std::chrono::milliseconds(500));

// A regra das versões.
bool MaisNova(std::string_view oferecida, std::string_view atual);
std::optional<std::array<std::int64_t, 3>> partes(std::string_view versao);

// Caminhos ao lado do programa.
std::filesystem::path comSufixo(const std::filesystem::path &programa, std::string_view sufixo);

} // namespace tavrel::atualizacao

// Lado do publicador das atualizações: par de chaves Ed25519 e manifesto assinado.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "atualizacao/atualizacao.hpp"
#include "comum/erro.hpp"

namespace tavrel::publicador {

struct ParDeChaves {
  std::string privadaPem; // PKCS#8 em PEM: fica só com o publicador
  std::string publicaHex; // 64 hex: o valor da chave de atualização da compilação
};

Resultado<ParDeChaves> GerarChaves();

// Grava a chave privada com permissão só do dono; nunca sobrescreve uma existente.
Erro GravarChavePrivada(const std::filesystem::path &destino, std::string_view pem);

// A chave pública (64 hex) de uma chave privada em PEM.
Resultado<std::string> PublicaDe(std::string_view privadaPem);

// Envelope JSON ("conteudo" e "assinatura") com a assinatura Ed25519 dos bytes de conteudo.
Resultado<std::string> Assinar(std::string_view privadaPem, std::string_view conteudo);

// Tamanho e SHA-256 do arquivo (lido aos pedaços); o nome é o do arquivo.
Resultado<atualizacao::Arquivo> Descrever(const std::filesystem::path &arquivo);

// O manifesto de uma versão com um único programa, em JSON compacto.
Resultado<std::string> Manifesto(std::string_view versao, std::string_view publicado,
                                 std::string_view programa, const atualizacao::Arquivo &arquivo);

// Enche a pasta de atualizações do servidor: copia o programa para ela e grava
// "manifesto" com o envelope assinado. Devolve o envelope.
Resultado<std::string> Publicar(std::string_view privadaPem, std::string_view versao,
                                std::string_view programa, const std::filesystem::path &arquivo,
                                const std::filesystem::path &pasta);

} // namespace tavrel::publicador

// Segredos do servidor: senhas com scrypt, tokens aleatórios, resumos e certificado de teste.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "comum/erro.hpp"

namespace tavrel::servidor {

// Texto hexadecimal minúsculo de n bytes aleatórios do gerador do OpenSSL.
std::string aleatorioHex(std::size_t n);

// SHA-256 em hexadecimal minúsculo.
std::string sha256Hex(std::string_view dados);

// Comparação em tempo constante (os dois lados já têm o mesmo tamanho quando são resumos).
bool iguaisSeguro(std::string_view a, std::string_view b);

// "scrypt$N$r$p$sal$hash": sal aleatório de 16 bytes, hash de 32 bytes.
std::string hashSenha(std::string_view senha);
bool confereSenha(std::string_view senha, std::string_view guardado);

// Código de atendimento "XXXX-XXXX" sem letras ambíguas (0/O, 1/I).
std::string novoCodigo();
// Forma canônica para comparar: maiúsculas, sem hífen nem espaços.
std::string normalizarCodigo(std::string_view codigo);

// Cria chave EC P-256 e certificado autoassinado para `nome` (também localhost e 127.0.0.1);
// devolve o SHA-256 do DER do certificado em 64 hex.
Resultado<std::string> criarCertificado(const std::filesystem::path &cert,
                                        const std::filesystem::path &chave, const std::string &nome,
                                        int dias);
// SHA-256 do DER do primeiro certificado de um arquivo PEM.
Resultado<std::string> digestCertificado(const std::filesystem::path &cert);

} // namespace tavrel::servidor

// Pequenas funções de texto usadas em vários subsistemas.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrel {

// O texto sem os caracteres de brancos no começo e no fim.
std::string aparar(std::string_view s, std::string_view brancos = " \t\r\n");

// O texto UTF-8 sem os espaços Unicode (White_Space, e os invisíveis U+180E, U+200B, U+2060 e
// U+FEFF) do começo e do fim: um código colado de outro programa costuma trazer espaço sem
// quebra ou de largura fixa.
// Bytes que não formam UTF-8 válido não são espaço e param o corte.
std::string_view AparaEspacos(std::string_view s);

// O texto com as letras ASCII em minúsculas.
std::string minusculas(std::string_view s);

// A lista separada por vírgulas de um cabeçalho HTTP (Connection, Upgrade) tem o token, sem
// diferença de maiúsculas nem brancos em volta. `token` vem em minúsculas.
bool temToken(std::string_view lista, std::string_view token);

// Hexadecimal minúsculo dos bytes.
std::string paraHex(std::span<const unsigned char> bytes);
inline std::string paraHex(std::string_view bytes) {
  return paraHex(std::span(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
}
// Bytes do hexadecimal (maiúsculo ou minúsculo, sem separadores); nenhum quando inválido.
std::optional<std::string> deHex(std::string_view texto);

// Base64 padrão (RFC 4648, alfabeto com "+" e "/", com "=" no fim).
std::string paraBase64(std::string_view bytes);
inline std::string paraBase64(std::span<const unsigned char> bytes) {
  return paraBase64(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}
// Bytes do base64 padrão; nenhum quando há caractere de fora, brancos ou enchimento errado.
std::optional<std::string> deBase64(std::string_view texto);

} // namespace tavrel

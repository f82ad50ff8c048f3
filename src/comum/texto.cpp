#include "comum/texto.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace tavrel {

std::string minusculas(std::string_view s) {
  std::string r(s);
  for (auto &c : r)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string aparar(std::string_view s, std::string_view brancos) {
  auto a = s.find_first_not_of(brancos);
  if (a == std::string_view::npos)
    return {};
  auto b = s.find_last_not_of(brancos);
  return std::string(s.substr(a, b - a + 1));
}

namespace {
// Tamanho do espaço Unicode que começa em s[i] (0 quando não é espaço).
std::size_t espacoEm(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t resta = s.size() - i;
  if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0d))
    return 1;
  if (resta >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0))
    return 2; // U+0085, U+00A0
  if (resta < 3)
    return 0;
  const std::uint32_t c = (b(0) & 0x0fu) << 12 | (b(1) & 0x3fu) << 6 | (b(2) & 0x3fu);
  if ((b(0) & 0xf0) != 0xe0 || (b(1) & 0xc0) != 0x80 || (b(2) & 0xc0) != 0x80)
    return 0;
  const bool espaco = c == 0x1680 || c == 0x180e || (c >= 0x2000 && c <= 0x200b) || c == 0x2028 ||
                      c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x2060 || c == 0x3000 ||
                      c == 0xfeff;
  return espaco ? 3 : 0;
}

// Tamanho do espaço Unicode que termina logo antes de s[fim] (0 quando não é espaço).
std::size_t espacoAntes(std::string_view s, std::size_t fim) {
  for (std::size_t n = 1; n <= 3 && n <= fim; ++n)
    if (espacoEm(s.substr(0, fim), fim - n) == n)
      return n;
  return 0;
}
} // namespace

std::string_view AparaEspacos(std::string_view s) {
  std::size_t ini = 0, fim = s.size();
  while (ini < fim) {
    auto n = espacoEm(s.substr(0, fim), ini);
    if (n == 0)
      break;
    ini += n;
  }
  while (fim > ini) {
    auto n = espacoAntes(s.substr(ini), fim - ini);
    if (n == 0)
      break;
    fim -= n;
  }
  return s.substr(ini, fim - ini);
}

std::string paraHex(std::span<const unsigned char> bytes) {
  static constexpr char digitos[] = "0123456789abcdef";
  std::string r(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    r[2 * i] = digitos[bytes[i] >> 4];
    r[2 * i + 1] = digitos[bytes[i] & 15];
  }
  return r;
}

std::optional<std::string> deHex(std::string_view texto) {
  if (texto.size() % 2 != 0)
    return std::nullopt;
  auto valor = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::string r(texto.size() / 2, '\0');
  for (std::size_t i = 0; i < r.size(); ++i) {
    int a = valor(texto[2 * i]), b = valor(texto[2 * i + 1]);
    if (a < 0 || b < 0)
      return std::nullopt;
    r[i] = char(a * 16 + b);
  }
  return r;
}

namespace {
constexpr char Alfabeto64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valor64(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}
} // namespace

std::string paraBase64(std::string_view bytes) {
  std::string r;
  r.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (std::size_t k = 0; k < 4; ++k)
      r += k <= n ? Alfabeto64[v >> (18 - 6 * k) & 63] : '=';
  }
  return r;
}

std::optional<std::string> deBase64(std::string_view texto) {
  if (texto.size() % 4 != 0)
    return std::nullopt;
  std::size_t enchimento = 0;
  while (enchimento < texto.size() && texto[texto.size() - 1 - enchimento] == '=')
    ++enchimento;
  if (enchimento > 2)
    return std::nullopt;
  std::string r;
  r.reserve(texto.size() / 4 * 3);
  std::uint32_t v = 0;
  const std::size_t sinais = texto.size() - enchimento;
  for (std::size_t i = 0; i < sinais; ++i) {
    int x = valor64(texto[i]);
    if (x < 0)
      return std::nullopt;
    v = v << 6 | static_cast<std::uint32_t>(x);
    if (i % 4 == 3) {
      r += static_cast<char>(v >> 16);
      r += static_cast<char>(v >> 8 & 255);
      r += static_cast<char>(v & 255);
      v = 0;
    }
  }
  // O último grupo incompleto: 2 sinais dão 1 byte, 3 dão 2.
  if (enchimento == 2) {
    r += static_cast<char>(v >> 4);
  } else if (enchimento == 1) {
    r += static_cast<char>(v >> 10);
    r += static_cast<char>(v >> 2 & 255);
  }
  return r;
}

} // namespace tavrel

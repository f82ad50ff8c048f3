/*
 * Text helpers that match tokens in comma-separated lists, trim blanks, and convert to and from
 * hex and Base64. Both decoders are all or nothing: one bad character or length yields nullopt,
 * while empty input yields an empty string. Unicode trimming rests on a strict UTF-8 reader, so
 * malformed bytes stop the trim and stay in the text.
 */
#include "comum/texto.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

namespace tavrel {

std::string minusculas(std::string_view s) {
  std::string r(s);
  // The cast matters: std::tolower is undefined for negative values other than EOF, which a signed
  // char could produce.
  for (auto &c : r)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Only the list items are lowered, so token must already be in lower case. For "gzip, Upgrade" and
// "upgrade", the second item is trimmed, lowered and matched.
bool temToken(std::string_view lista, std::string_view token) {
  while (!lista.empty()) {
    // Without a comma v is npos: substr then takes the whole remainder, and the list is emptied to
    // end the loop.
    auto v = lista.find(',');
    if (minusculas(aparar(lista.substr(0, v), " \t")) == token)
      return true;
    lista = v == std::string_view::npos ? std::string_view() : lista.substr(v + 1);
  }
  return false;
}

std::string aparar(std::string_view s, std::string_view brancos) {
  auto a = s.find_first_not_of(brancos);
  if (a == std::string_view::npos)
    return {};
  auto b = s.find_last_not_of(brancos);
  return std::string(s.substr(a, b - a + 1));
}

namespace {

bool espacoUnicode(char32_t c) {
  // White_Space do Unicode e os invisíveis que vêm colados junto (U+180E, U+200B, U+2060, U+FEFF).
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

// O ponto de código no começo de s e quantos bytes ocupa; 0 bytes quando não é UTF-8 válido
// (formas longas demais e substitutos incluídos, para que nada disfarçado passe por espaço).
std::pair<char32_t, std::size_t> pontoDeCodigo(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty())
    return {0, 0};
  unsigned char c = b(0);
  // The high bits of the first byte give the length; a lone continuation byte such as 0x80 fits no
  // pattern and gives 0.
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xE  ? 3
                  : (c >> 3) == 0x1E ? 4
                                     : 0;
  if (n == 0 || s.size() < n)
    return {0, 0};
  // The mask drops the length bits. For E2 80 8B, 0xE2 & 0x0F leaves 2, and six bits from each
  // following byte make 0x200B.
  char32_t v = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80)
      return {0, 0};
    v = v << 6 | (b(i) & 0x3F);
  }
  // Smallest value allowed for each length, indexed by n. C0 A0 would decode to 0x20, below 0x80,
  // so it is refused and not taken for a space.
  constexpr char32_t menor[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < menor[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
    return {0, 0};
  return {v, n};
}

} // namespace

// The result is a view into the caller's storage, so that storage must outlive it.
std::string_view AparaEspacos(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = pontoDeCodigo(s);
    if (n == 0 || !espacoUnicode(c))
      break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // O começo do último ponto de código: no máximo três bytes de continuação antes do fim.
    std::size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80)
      --i;
    auto [c, n] = pontoDeCodigo(s.substr(i));
    // The code point must reach exactly to the end. In 20 80 the space takes one byte of two, so
    // the stray byte stops the trim.
    if (n != s.size() - i || !espacoUnicode(c))
      break;
    s.remove_suffix(n);
  }
  return s;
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
    // Checked before combining, since -1 would otherwise blend into a plausible byte.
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
  // Each started group of three bytes takes four characters: 4 bytes need 8.
  r.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    // Bytes past the end count as zero, so v holds 24 bits even in a short last group.
    for (std::size_t k = 0; k < 3; ++k)
      v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n bytes fill n + 1 characters and the rest is padding: "M" (0x4D) gives indexes 19 and 16,
    // hence "TQ==".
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
  // A group carries at least one byte, so three or more padding signs are invalid. A '=' further
  // back is refused by valor64.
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
    // Four characters make 24 bits, or three bytes; v restarts at zero so groups do not mix.
    if (i % 4 == 3) {
      r += static_cast<char>(v >> 16);
      r += static_cast<char>(v >> 8 & 255);
      r += static_cast<char>(v & 255);
      v = 0;
    }
  }
  // O último grupo incompleto: 2 sinais dão 1 byte, 3 dão 2.
  if (enchimento == 2) {
    // Two characters hold 12 bits, of which the low 4 are filler: "TQ==" gives 19 * 64 + 16 =
    // 1232, and 1232 >> 4 is 77, "M".
    r += static_cast<char>(v >> 4);
  } else if (enchimento == 1) {
    // Three characters hold 18 bits: the top 8 are the first byte, the next 8 the second, and the
    // last 2 are dropped.
    r += static_cast<char>(v >> 10);
    r += static_cast<char>(v >> 2 & 255);
  }
  return r;
}

} // namespace tavrel

#include "comum/texto.hpp"

#include <cctype>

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

} // namespace tavrel

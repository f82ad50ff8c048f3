// Partes comuns a todos os backends: classificação e bloqueio padrão.
#include <algorithm>
#include <cctype>

#include "comum/texto.hpp"
#include "usbenum/usbenum.hpp"

namespace tavrel::usbenum {

// Accepts both the Windows class names and the merged "Entrada", so the answer is the same before
// and after a backend rewrites the class. A plain "HIDClass" is not blocked.
bool BloqueadoPorPadrao(std::string_view classe) {
  std::string c = minusculas(classe);
  return c == "mouse" || c == "entrada" || c == "keyboard";
}

// The input is lowercased before the lookup, so table keys must be lowercase to be found. Unknown
// or empty classes get the generic text.
std::string descreverClasse(std::string_view classe) {
  static const std::pair<std::string_view, std::string_view> tabela[] = {
      {"net", "Adaptador de rede"},
      {"mouse", "Dispositivo de interface humana"},
      {"hidclass", "Dispositivo de interface humana"},
      {"keyboard", "Dispositivo de interface humana"},
      {"ports", "Porta serial (COM)"},
      {"image", "Camera"},
      {"camera", "Camera"},
      {"media", "Dispositivo de audio"},
      {"printer", "Impressora"},
      {"usbstor", "Armazenamento USB"},
      {"diskdrive", "Armazenamento USB"},
      {"bluetooth", "Controlador Bluetooth"},
  };
  std::string c = minusculas(classe);
  for (const auto &[nome, texto] : tabela)
    if (c == nome)
      return std::string(texto);
  return "Dispositivo USB";
}

void ordenarPorNome(std::vector<Dispositivo> &lista) {
  // Byte order puts uppercase ASCII before lowercase: "Zeta" comes before "abc".
  std::sort(lista.begin(), lista.end(),
            [](const Dispositivo &a, const Dispositivo &b) { return a.Nome < b.Nome; });
}

} // namespace tavrel::usbenum

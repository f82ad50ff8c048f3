// Proteção com CryptProtectData/CryptUnprotectData, em base64 padrão.
#include "agente/segredo.hpp"

#include "comum/texto.hpp"

// windows.h primeiro: os demais dependem dele.
#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

namespace tavrel::agente {

Resultado<std::string> protegerSegredo(const std::string &claro) {
  DATA_BLOB entrada{DWORD(claro.size()),
                    reinterpret_cast<BYTE *>(const_cast<char *>(claro.data()))};
  DATA_BLOB saida{};
  // The flag makes the call fail instead of showing a prompt, so it also works without a visible
  // desktop. With no machine-wide flag, the result is tied to the current user.
  if (!CryptProtectData(&entrada, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &saida))
    return Erro("CryptProtectData falhou: " + std::to_string(GetLastError()));
  std::string texto = paraBase64(std::span<const unsigned char>(saida.pbData, saida.cbData));
  // Windows allocates the output buffer and the caller must release it with LocalFree, here once
  // the base64 copy exists.
  LocalFree(saida.pbData);
  return texto;
}

std::optional<std::string> abrirSegredo(const std::string &protegido) {
  auto bytes = deBase64(protegido);
  if (!bytes || bytes->empty())
    return std::nullopt;
  DATA_BLOB entrada{DWORD(bytes->size()), reinterpret_cast<BYTE *>(bytes->data())};
  DATA_BLOB saida{};
  // A value that decodes as base64 but was not protected for this user fails here and gives
  // nullopt.
  if (!CryptUnprotectData(&entrada, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &saida))
    return std::nullopt;
  std::string claro(reinterpret_cast<char *>(saida.pbData), saida.cbData);
  LocalFree(saida.pbData);
  return claro;
}

} // namespace tavrel::agente

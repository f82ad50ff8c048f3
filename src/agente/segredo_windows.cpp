// Proteção com CryptProtectData/CryptUnprotectData, em base64 padrão.
#include "agente/segredo.hpp"

#include <vector>

// windows.h primeiro: os demais dependem dele.
#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

namespace tavrel::agente {

namespace {

std::string paraBase64(const BYTE *dados, DWORD n) {
  DWORD tamanho = 0;
  const DWORD modo = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringA(dados, n, modo, nullptr, &tamanho))
    return {};
  std::string s(tamanho, '\0');
  if (!CryptBinaryToStringA(dados, n, modo, s.data(), &tamanho))
    return {};
  s.resize(tamanho);
  return s;
}

std::optional<std::vector<BYTE>> deBase64(const std::string &s) {
  DWORD tamanho = 0;
  if (!CryptStringToBinaryA(s.c_str(), DWORD(s.size()), CRYPT_STRING_BASE64, nullptr, &tamanho,
                            nullptr, nullptr))
    return std::nullopt;
  std::vector<BYTE> v(tamanho);
  if (!CryptStringToBinaryA(s.c_str(), DWORD(s.size()), CRYPT_STRING_BASE64, v.data(), &tamanho,
                            nullptr, nullptr))
    return std::nullopt;
  v.resize(tamanho);
  return v;
}

} // namespace

Resultado<std::string> protegerSegredo(const std::string &claro) {
  DATA_BLOB entrada{DWORD(claro.size()),
                    reinterpret_cast<BYTE *>(const_cast<char *>(claro.data()))};
  DATA_BLOB saida{};
  if (!CryptProtectData(&entrada, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &saida))
    return Erro("CryptProtectData falhou: " + std::to_string(GetLastError()));
  std::string texto = paraBase64(saida.pbData, saida.cbData);
  LocalFree(saida.pbData);
  if (texto.empty())
    return Erro("base64 falhou");
  return texto;
}

std::optional<std::string> abrirSegredo(const std::string &protegido) {
  auto bytes = deBase64(protegido);
  if (!bytes || bytes->empty())
    return std::nullopt;
  DATA_BLOB entrada{DWORD(bytes->size()), bytes->data()};
  DATA_BLOB saida{};
  if (!CryptUnprotectData(&entrada, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &saida))
    return std::nullopt;
  std::string claro(reinterpret_cast<char *>(saida.pbData), saida.cbData);
  LocalFree(saida.pbData);
  return claro;
}

} // namespace tavrel::agente

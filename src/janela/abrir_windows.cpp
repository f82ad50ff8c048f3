// Navegador padrão no Windows: ShellExecute do endereço (já conferido como https).
#include <windows.h>

#include <shellapi.h>

#include "comum/utf16.hpp"
#include "janela/hospedeiro.hpp"

namespace tavrel::janela {

Erro abrirNoNavegador(const std::string &url) {
  std::wstring w = largo(url);
  auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecute devolve um valor maior que 32 quando deu certo.
  if (r <= 32)
    return Erro("nao foi possivel abrir o navegador (codigo " + std::to_string(r) + ")");
  return {};
}

} // namespace tavrel::janela

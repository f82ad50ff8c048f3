// Navegador padrão no Windows: ShellExecute do endereço (já conferido como https).
#include <windows.h>

#include <shellapi.h>

#include "janela/hospedeiro.hpp"

namespace tavrel::janela {

namespace {

std::wstring largo(const std::string &s) {
  if (s.empty())
    return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

} // namespace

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

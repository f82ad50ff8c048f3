// Arquivos no Windows: CreateFileW (caminhos em UTF-16, handles não herdáveis) e MoveFileExW
// com MOVEFILE_REPLACE_EXISTING, porque o rename da biblioteca C não substitui o destino.
#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "comum/arquivo.hpp"
#include "comum/utf16.hpp"

// windows.h primeiro: os demais dependem dele.
#include <windows.h>

namespace tavrel {

namespace {

// Os códigos que os chamadores testam viram os genéricos (errc); os outros ficam do sistema.
std::error_code codigo(DWORD e) {
  // gravarAtomico depends on the file_exists mapping to try another temporary name, and lerArquivo
  // on the first one to report a missing file.
  switch (e) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
    return std::make_error_code(std::errc::no_such_file_or_directory);
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return std::make_error_code(std::errc::file_exists);
  case ERROR_ACCESS_DENIED:
    return std::make_error_code(std::errc::permission_denied);
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return std::make_error_code(std::errc::device_or_resource_busy);
  default:
    return {int(e), std::system_category()};
  }
}

std::string mensagem(DWORD e) {
  wchar_t *buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // odd cast; LocalFree releases it. Inserts are ignored because no arguments are supplied for
  // them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, e, 0, reinterpret_cast<wchar_t *>(&buf), 0, nullptr);
  std::wstring w(buf ? buf : L"", n);
  if (buf)
    LocalFree(buf);
  // System messages usually end in a line break, which would split the composed error text.
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' '))
    w.pop_back();
  // A code with no system text still gives a usable message, for example "erro 1234".
  return w.empty() ? "erro " + std::to_string(e) : utf8(w);
}

Erro erroDoSistema(const std::string &operacao, const std::filesystem::path &p,
                   DWORD e = GetLastError()) {
  return Erro(operacao + " " + utf8(p.native()) + ": " + mensagem(e), codigo(e));
}

HANDLE handle(std::intptr_t id) { return reinterpret_cast<HANDLE>(id); }

} // namespace

Erro renomearArquivo(const std::filesystem::path &de, const std::filesystem::path &para) {
  // WRITE_THROUGH makes the call return after the move has reached the disk. Without
  // MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of becoming a copy.
  if (!MoveFileExW(de.c_str(), para.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return erroDoSistema("rename", de);
  return {};
}

Resultado<ArquivoEscrita> ArquivoEscrita::Abrir(const std::filesystem::path &caminho,
                                                Criacao criacao, int) {
  // CREATE_NEW fails when the name exists, which codigo turns into file_exists; CREATE_ALWAYS
  // truncates what is there.
  DWORD disposicao = criacao == Criacao::Exclusivo ? CREATE_NEW : CREATE_ALWAYS;
  // Sem FILE_SHARE_DELETE o arquivo não poderia ser renomeado por outro enquanto aberto; aqui
  // é quem grava que renomeia depois de fechar.
  HANDLE h = CreateFileW(caminho.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposicao,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE is -1 as an integer, the same value id_ uses for "nothing open".
  if (h == INVALID_HANDLE_VALUE)
    return erroDoSistema("open", caminho);
  ArquivoEscrita a;
  a.caminho_ = caminho;
  a.id_ = reinterpret_cast<std::intptr_t>(h);
  return a;
}

// The source gives up its handle and keeps -1, so one object alone closes it.
ArquivoEscrita::ArquivoEscrita(ArquivoEscrita &&outro) noexcept
    : caminho_(std::move(outro.caminho_)), id_(std::exchange(outro.id_, -1)) {}

ArquivoEscrita &ArquivoEscrita::operator=(ArquivoEscrita &&outro) noexcept {
  if (this != &outro) {
    // The handle already held would leak if it were replaced without closing. The test is against
    // -1, not for negative values, because a HANDLE is an opaque value and its sign means nothing.
    if (id_ != -1)
      CloseHandle(handle(id_));
    caminho_ = std::move(outro.caminho_);
    id_ = std::exchange(outro.id_, -1);
  }
  return *this;
}

ArquivoEscrita::~ArquivoEscrita() {
  // An explicit fechar leaves -1 here, so the handle isn't closed twice.
  if (id_ != -1)
    CloseHandle(handle(id_));
}

Erro ArquivoEscrita::escrever(std::string_view dados) {
  while (!dados.empty()) {
    // WriteFile takes a 32-bit length, so larger data goes in blocks of at most 1 GiB; casting a 4
    // GiB size directly would give 0. 5 GiB takes five full writes.
    DWORD quer = DWORD(std::min<size_t>(dados.size(), 1u << 30));
    DWORD n = 0;
    if (!WriteFile(handle(id_), dados.data(), quer, &n, nullptr))
      return erroDoSistema("write", caminho_);
    // Advances by what was actually written, so a short write continues from the right byte.
    dados.remove_prefix(n);
  }
  return {};
}

Erro ArquivoEscrita::fechar() {
  if (id_ == -1)
    return {};
  // Ownership is dropped before the close, so the destructor won't try again after a failure.
  HANDLE h = handle(std::exchange(id_, -1));
  if (!CloseHandle(h))
    return erroDoSistema("close", caminho_);
  return {};
}

Resultado<std::string> lerArquivo(const std::filesystem::path &caminho) {
  // Quem grava pode estar renomeando por cima ao mesmo tempo: o compartilhamento deixa.
  HANDLE h = CreateFileW(caminho.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return erroDoSistema("open", caminho);
  std::string conteudo;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // Read before CloseHandle, which may replace the last-error code, and passed on explicitly.
      DWORD e = GetLastError();
      CloseHandle(h);
      return erroDoSistema("read", caminho, e);
    }
    // At the end of the file ReadFile succeeds with zero bytes, so this isn't an error; an empty
    // file returns an empty string.
    if (n == 0)
      break;
    conteudo.append(buf, n);
  }
  CloseHandle(h);
  return conteudo;
}

} // namespace tavrel

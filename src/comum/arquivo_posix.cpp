// Arquivos no POSIX: descritores com O_CLOEXEC, rename(2) (que já substitui o destino).
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "comum/arquivo.hpp"

namespace tavrel {

namespace {

// The generic category lets callers compare with std::errc, as gravarAtomico does with
// file_exists.
Erro erroDoSistema(const std::string &operacao, const std::filesystem::path &p, int numero) {
  std::error_code ec(numero, std::generic_category());
  return Erro(operacao + " " + p.string() + ": " + ec.message(), ec);
}

} // namespace

Erro renomearArquivo(const std::filesystem::path &de, const std::filesystem::path &para) {
  // Both paths must be on the same filesystem; rename doesn't copy data across.
  if (::rename(de.c_str(), para.c_str()) != 0)
    return erroDoSistema("rename", de, errno);
  return {};
}

Resultado<ArquivoEscrita> ArquivoEscrita::Abrir(const std::filesystem::path &caminho,
                                                Criacao criacao, int permissoes) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  // O_EXCL makes creation fail if the name exists, atomically, so two writers can't both take the
  // same temporary name.
  flags |= criacao == Criacao::Exclusivo ? O_EXCL : O_TRUNC;
  // The permissions apply when the file is created, reduced by the umask. A file that already
  // exists keeps its own mode.
  int fd = ::open(caminho.c_str(), flags, permissoes);
  if (fd < 0)
    return erroDoSistema("open", caminho, errno);
  ArquivoEscrita a;
  a.caminho_ = caminho;
  a.id_ = fd;
  return a;
}

// The source is left with -1, so its destructor doesn't close the descriptor now owned here.
ArquivoEscrita::ArquivoEscrita(ArquivoEscrita &&outro) noexcept
    : caminho_(std::move(outro.caminho_)), id_(std::exchange(outro.id_, -1)) {}

ArquivoEscrita &ArquivoEscrita::operator=(ArquivoEscrita &&outro) noexcept {
  // Without this test, a self-assignment would close the descriptor and then keep its number.
  if (this != &outro) {
    if (id_ >= 0)
      ::close(int(id_));
    caminho_ = std::move(outro.caminho_);
    id_ = std::exchange(outro.id_, -1);
  }
  return *this;
}

ArquivoEscrita::~ArquivoEscrita() {
  if (id_ >= 0)
    ::close(int(id_));
}

Erro ArquivoEscrita::escrever(std::string_view dados) {
  // write may accept part of the data: if 4096 of 10000 bytes go through, the next turn sends the
  // remaining 5904.
  while (!dados.empty()) {
    ssize_t n = ::write(int(id_), dados.data(), dados.size());
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR)
        continue;
      return erroDoSistema("write", caminho_, errno);
    }
    dados.remove_prefix(size_t(n));
  }
  return {};
}

Erro ArquivoEscrita::fechar() {
  if (id_ < 0)
    return {};
  // The member is cleared before closing, even if close fails. A second close could hit the same
  // number already reused by another thread.
  int fd = int(std::exchange(id_, -1));
  if (::close(fd) != 0)
    return erroDoSistema("close", caminho_, errno);
  return {};
}

Resultado<std::string> lerArquivo(const std::filesystem::path &caminho) {
  int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return erroDoSistema("open", caminho, errno);
  std::string conteudo;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // Saved first because close may change errno.
      int e = errno;
      ::close(fd);
      return erroDoSistema("read", caminho, e);
    }
    if (n == 0)
      break;
    conteudo.append(buf, size_t(n));
  }
  ::close(fd);
  return conteudo;
}

} // namespace tavrel

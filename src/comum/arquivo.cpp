#include "comum/arquivo.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>

namespace tavrel {

namespace {

Erro erroDoSistema(const std::string &operacao, const std::filesystem::path &p, int numero) {
  std::error_code ec(numero, std::generic_category());
  return Erro(operacao + " " + p.string() + ": " + ec.message(), ec);
}

std::string digitosAleatorios() {
  thread_local std::mt19937_64 gerador{std::random_device{}()};
  return std::to_string(gerador() % 10000000000ULL);
}

} // namespace

Erro comInsistencia(const std::function<Erro()> &f) {
  Erro ultimo;
  for (int i = 0; i < 20; ++i) {
    ultimo = f();
    if (!ultimo)
      return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ultimo;
}

Erro renomearArquivo(const std::filesystem::path &de, const std::filesystem::path &para) {
  if (::rename(de.c_str(), para.c_str()) != 0)
    return erroDoSistema("rename", de, errno);
  return {};
}

Erro gravarAtomico(const std::filesystem::path &destino, std::string_view dados,
                   const FuncaoRenomear &renomear) {
  std::filesystem::path pasta = destino.parent_path();
  if (pasta.empty())
    pasta = ".";
  std::filesystem::path temp;
  int fd = -1;
  for (int tentativa = 0; fd < 0 && tentativa < 100; ++tentativa) {
    temp = pasta / (destino.filename().string() + "." + digitosAleatorios() + ".tmp");
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST)
      return erroDoSistema("open", temp, errno);
  }
  if (fd < 0)
    return erroDoSistema("open", temp, EEXIST);

  Erro falha;
  for (size_t feito = 0; feito < dados.size();) {
    ssize_t n = ::write(fd, dados.data() + feito, dados.size() - feito);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      falha = erroDoSistema("write", temp, errno);
      break;
    }
    feito += size_t(n);
  }
  if (::close(fd) != 0 && !falha)
    falha = erroDoSistema("close", temp, errno);
  if (!falha)
    falha = comInsistencia([&] { return renomear(temp, destino); });
  if (falha)
    ::unlink(temp.c_str());
  return falha;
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

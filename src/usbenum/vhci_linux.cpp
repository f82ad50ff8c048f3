/*
 * Keeps virtual port state on disk so that separate processes can share it. A port's file is both
 * its reservation and its record: reservarPorta creates it empty, gravarPorta fills it with JSON,
 * lerPorta and portas read it back, and liberarPorta removes it to free the number.
 */
#include "usbenum/vhci_linux.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "comum/arquivo.hpp"

namespace tavrel::vhci {

namespace fs = std::filesystem;

fs::path pasta() {
  // An empty variable counts as unset.
  if (const char *p = std::getenv("TAVREL_VHCI"); p && *p)
    return p;
  return fs::temp_directory_path() / ("tavrel-vhci-" + std::to_string(::getuid()));
}

fs::path arquivoDaPorta(int numero) { return pasta() / ("porta-" + std::to_string(numero)); }
fs::path soqueteDaPorta(int numero) {
  return pasta() / ("porta-" + std::to_string(numero) + ".sock");
}

Resultado<int> reservarPorta() {
  std::error_code ec;
  fs::create_directories(pasta(), ec);
  for (int n = 1; n <= 64; ++n) {
    // O_EXCL makes the check and the creation one step, so two processes cannot obtain the same
    // number. EEXIST means the port is taken and the next is tried; other errors end the search.
    int fd = ::open(arquivoDaPorta(n).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return n;
    }
    if (errno != EEXIST)
      return Erro::deSistema(std::error_code(errno, std::generic_category()));
  }
  return Erro("nenhuma porta virtual livre");
}

Erro gravarPorta(const Porta &p) {
  nlohmann::ordered_json j = {{"numero", p.numero},    {"processo", p.processo}, {"vid", p.VID},
                              {"pid", p.PID},          {"busid", p.busid},       {"serie", p.serie},
                              {"iniciado", p.iniciado}};
  return gravarAtomico(arquivoDaPorta(p.numero), j.dump());
}

std::optional<Porta> lerPorta(int numero) {
  auto texto = lerArquivo(arquivoDaPorta(numero));
  if (!texto)
    return std::nullopt;
  // Parsing without exceptions turns empty or broken text into a discarded value, which is not an
  // object.
  auto j = nlohmann::json::parse(*texto, nullptr, false);
  if (!j.is_object())
    return Porta{.numero = numero}; // reservada, ainda sem dados
  Porta p;
  p.numero = numero;
  p.processo = j.value("processo", 0);
  p.VID = j.value("vid", "");
  p.PID = j.value("pid", "");
  p.busid = j.value("busid", "");
  p.serie = j.value("serie", "");
  p.iniciado = j.value("iniciado", false);
  return p;
}

std::vector<Porta> portas() {
  std::vector<Porta> v;
  // Uses the same 1 to 64 range as reservarPorta; the two limits must change together.
  for (int n = 1; n <= 64; ++n)
    if (auto p = lerPorta(n))
      v.push_back(*p);
  return v;
}

void liberarPorta(int numero) {
  std::error_code ec;
  fs::remove(soqueteDaPorta(numero), ec);
  fs::remove(arquivoDaPorta(numero).string() + ".log", ec);
  // The port file goes last: once it is gone another process may reserve the number, and its new
  // socket must not be deleted here.
  fs::remove(arquivoDaPorta(numero), ec);
}

} // namespace tavrel::vhci

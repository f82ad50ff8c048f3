// Drivers no Linux. Técnico: a ferramenta usbip e o módulo vhci-hcd carregado. Cliente: a
// libusb e os nós de /dev/bus/usb abertos para este usuário. A instalação passa pelo pkexec
// com a ferramenta de pacotes da distribuição e o modprobe; reiniciar nunca é preciso.
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "drivers/drivers.hpp"
#include "drivers/linux.hpp"

extern char **environ;

namespace tavrel::drivers {

namespace {

namespace fs = std::filesystem;

struct FerramentaDePacotes {
  const char *programa;
  const char *instalar; // comando de instalação sem perguntas
  const char *usbip;
  const char *libusb;
};

constexpr FerramentaDePacotes Ferramentas[] = {
    {"apt-get", "apt-get install -y", "usbip", "libusb-1.0-0"},
    {"dnf", "dnf install -y", "usbip", "libusb1"},
    {"zypper", "zypper --non-interactive install", "usbip", "libusb-1_0-0"},
    {"pacman", "pacman -S --noconfirm", "usbip", "libusb"},
};

// Procura no PATH e nas pastas de administração, que nem sempre estão no PATH do usuário.
std::string acharPrograma(const std::string &nome) {
  std::string pastas = std::getenv("PATH") ? std::getenv("PATH") : "";
  pastas += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  size_t inicio = 0;
  while (inicio <= pastas.size()) {
    size_t fim = pastas.find(':', inicio);
    if (fim == std::string::npos)
      fim = pastas.size();
    std::string pasta = pastas.substr(inicio, fim - inicio);
    inicio = fim + 1;
    if (pasta.empty())
      continue;
    std::string caminho = pasta + "/" + nome;
    struct stat st {};
    if (::stat(caminho.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(caminho.c_str(), X_OK) == 0)
      return caminho;
  }
  return {};
}

bool libusbPresente() {
  void *h = ::dlopen("libusb-1.0.so.0", RTLD_LAZY | RTLD_LOCAL);
  if (h)
    ::dlclose(h);
  return h != nullptr;
}

// Os aparelhos USB só servem a este usuário se cada nó deles abre para leitura e escrita.
bool aparelhosUsaveis() {
  std::error_code ec;
  if (!fs::is_directory("/dev/bus/usb", ec))
    return false;
  for (const auto &entrada : fs::recursive_directory_iterator("/dev/bus/usb", ec)) {
    if (entrada.is_character_file(ec) && ::access(entrada.path().c_str(), R_OK | W_OK) != 0)
      return false;
  }
  return !ec;
}

const FerramentaDePacotes *ferramentaDePacotes() {
  for (const auto &f : Ferramentas)
    if (!acharPrograma(f.programa).empty())
      return &f;
  return nullptr;
}

bool tecnico(std::string_view papel) { return papel == "tecnico"; }

} // namespace

Estado Verificar(std::string_view papel) {
  Estado e;
  if (tecnico(papel)) {
    e.Driver = "vhci-hcd";
    e.Instalado = !acharPrograma("usbip").empty();
    e.Ativo = fs::exists("/sys/module/vhci_hcd");
  } else {
    e.Driver = "libusb";
    e.Instalado = libusbPresente();
    e.Ativo = aparelhosUsaveis();
  }
  e.Pronto = e.Instalado && e.Ativo;
  e.Reiniciar = false; // o Linux usa o driver sem reiniciar
  // O "instalador" é a ferramenta de pacotes, usada através do pkexec.
  const FerramentaDePacotes *f = ferramentaDePacotes();
  if (f && !acharPrograma("pkexec").empty())
    e.Instalador = acharPrograma(f->programa);
  return e;
}

ResultadoInstalar Instalar(std::string_view papel) {
  Estado e = Verificar(papel);
  // O cliente com a libusb instalada não tem o que instalar: faltam só permissões.
  if (e.Pronto || (!tecnico(papel) && e.Instalado))
    return {e, {}};
  const FerramentaDePacotes *f = ferramentaDePacotes();
  if (e.Instalador.empty() || !f)
    return {e, Erro(std::string(ErroInstaladorAusente))};
  std::string script;
  if (tecnico(papel)) {
    if (!e.Instalado)
      script = std::string(f->instalar) + " " + f->usbip + " && ";
    script += "modprobe vhci-hcd";
  } else {
    script = std::string(f->instalar) + " " + f->libusb;
  }
  auto codigo =
      executarComoAdmin({acharPrograma("pkexec"), "/bin/sh", "-c", script}, LimiteInstalador);
  if (!codigo)
    return {e, codigo.erro()};
  Estado depois = Verificar(papel);
  if (depois.Instalado && (depois.Ativo || !tecnico(papel)))
    return {depois, {}};
  return {depois, Erro(erroNaoInstalado(*codigo))};
}

Erro Reiniciar() { return Erro("Não é preciso reiniciar este computador."); }

Resultado<std::uint32_t> executarComoAdmin(const std::vector<std::string> &comando,
                                           std::chrono::milliseconds limite) {
  std::vector<char *> argv;
  for (const auto &a : comando)
    argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int r = ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (r != 0)
    return Erro(erroIniciarInstalador(std::error_code(r, std::generic_category()).message()));
  auto prazo = std::chrono::steady_clock::now() + limite;
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid)
      break;
    if (w < 0 && errno != EINTR)
      return Erro(std::string(ErroInstaladorSemFim));
    // Esgotado o prazo, o instalador continua rodando; só deixamos de esperar.
    if (std::chrono::steady_clock::now() >= prazo)
      return Erro(std::string(ErroInstaladorSemFim));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!WIFEXITED(status))
    return std::uint32_t(128 + WTERMSIG(status));
  if (WEXITSTATUS(status) == 126)
    return Erro(std::string(ErroPermissaoNegada));
  return std::uint32_t(WEXITSTATUS(status));
}

} // namespace tavrel::drivers

// Drivers no Linux. Técnico: a ferramenta usbip e o módulo vhci-hcd carregado. Cliente: a
// libusb e os aparelhos USB compartilháveis abertos para este usuário. A instalação passa
// pelo pkexec: a ferramenta de pacotes da distribuição e o modprobe (técnico), a regra do udev
// que dá os aparelhos ao usuário da sessão (cliente); reiniciar nunca é preciso.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "drivers/drivers.hpp"
#include "drivers/drivers_linux.hpp"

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

std::optional<std::string> primeiraLinha(const fs::path &arquivo) {
  std::ifstream f(arquivo);
  std::string linha;
  if (!f || !std::getline(f, linha))
    return std::nullopt;
  return linha;
}

// Se os aparelhos que se podem compartilhar abrem para leitura e escrita por este usuário;
// nenhum quando não há aparelho assim ligado. Hubs não contam: os da raiz são só do root em
// toda distribuição e nunca se compartilham.
std::optional<bool> aparelhosUsaveis(const fs::path &raiz) {
  std::error_code ec;
  int vistos = 0;
  for (const auto &entrada : fs::directory_iterator(raiz / "sys/bus/usb/devices", ec)) {
    // "1-1:1.0" é uma interface; o aparelho é "1-1" (ou "usb1", um hub da raiz).
    if (entrada.path().filename().string().find(':') != std::string::npos)
      continue;
    auto classe = primeiraLinha(entrada.path() / "bDeviceClass");
    auto barramento = primeiraLinha(entrada.path() / "busnum");
    auto numero = primeiraLinha(entrada.path() / "devnum");
    if (!classe || !barramento || !numero || *classe == "09")
      continue;
    int b = std::atoi(barramento->c_str()), n = std::atoi(numero->c_str());
    if (b <= 0 || n <= 0)
      continue;
    char no[40]; // cabe com quaisquer dois int
    std::snprintf(no, sizeof no, "dev/bus/usb/%03d/%03d", b, n);
    ++vistos;
    if (::access((raiz / no).c_str(), R_OK | W_OK) != 0)
      return false;
  }
  if (vistos == 0)
    return std::nullopt;
  return true;
}

bool regraInstalada(const fs::path &raiz) {
  std::ifstream f(raiz / ArquivoRegraUdev);
  std::string conteudo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return conteudo.find(RegraUdev) != std::string::npos;
}

// Texto entre aspas simples para o sh.
std::string citarParaSh(const std::string &s) {
  std::string r = "'";
  for (char c : s)
    r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

const FerramentaDePacotes *ferramentaDePacotes() {
  for (const auto &f : Ferramentas)
    if (!acharPrograma(f.programa).empty())
      return &f;
  return nullptr;
}

bool tecnico(std::string_view papel) { return papel == "tecnico"; }

} // namespace

Estado verificarLinux(std::string_view papel, const fs::path &raiz) {
  Estado e;
  const bool pkexec = !acharPrograma("pkexec").empty();
  const FerramentaDePacotes *f = ferramentaDePacotes();
  if (tecnico(papel)) {
    e.Driver = "vhci-hcd";
    e.Instalado = !acharPrograma("usbip").empty();
    e.Ativo = fs::exists(raiz / "sys/module/vhci_hcd");
    // O "instalador" é a ferramenta de pacotes, usada através do pkexec.
    if (f && pkexec)
      e.Instalador = acharPrograma(f->programa);
  } else {
    e.Driver = "libusb";
    e.Instalado = libusbPresente();
    // Sem aparelho para julgar, vale a regra do udev: ela dá os que forem ligados.
    e.Ativo = aparelhosUsaveis(raiz).value_or(regraInstalada(raiz));
    // A libusb vem da ferramenta de pacotes; a permissão, da regra aplicada pelo udevadm.
    std::string udevadm = acharPrograma("udevadm");
    if (pkexec && !udevadm.empty())
      e.Instalador = e.Instalado ? udevadm : f ? acharPrograma(f->programa) : std::string();
  }
  e.Pronto = e.Instalado && e.Ativo;
  e.Reiniciar = false; // o Linux usa o driver sem reiniciar
  return e;
}

ResultadoInstalar instalarLinux(std::string_view papel, const fs::path &raiz) {
  Estado e = verificarLinux(papel, raiz);
  if (e.Pronto)
    return {e, {}};
  const FerramentaDePacotes *f = ferramentaDePacotes();
  if (e.Instalador.empty() || (!e.Instalado && !f))
    return {e, Erro(std::string(ErroInstaladorAusente))};
  std::string script;
  if (tecnico(papel)) {
    if (!e.Instalado)
      script = std::string(f->instalar) + " " + f->usbip + " && ";
    script += "modprobe vhci-hcd";
  } else {
    // O pkexec limpa o PATH: o udevadm vai pelo caminho achado aqui.
    const fs::path regra = raiz / ArquivoRegraUdev;
    const std::string udevadm = citarParaSh(acharPrograma("udevadm"));
    if (!e.Instalado)
      script = std::string(f->instalar) + " " + f->libusb + " && ";
    script += "mkdir -p " + citarParaSh(regra.parent_path().string()) + " && printf '%s\\n' " +
              citarParaSh(std::string(RegraUdev)) + " > " + citarParaSh(regra.string()) + " && " +
              udevadm + " control --reload && " + udevadm +
              " trigger --subsystem-match=usb --action=change && " + udevadm +
              " settle --timeout=10";
  }
  auto codigo =
      executarComoAdmin({acharPrograma("pkexec"), "/bin/sh", "-c", script}, LimiteInstalador);
  if (!codigo)
    return {e, codigo.erro()};
  // Sucesso só quando o driver passou a servir de fato a este usuário.
  Estado depois = verificarLinux(papel, raiz);
  if (depois.Pronto)
    return {depois, {}};
  return {depois, Erro(erroNaoInstalado(*codigo))};
}

Estado Verificar(std::string_view papel) { return verificarLinux(papel, "/"); }

ResultadoInstalar Instalar(std::string_view papel) { return instalarLinux(papel, "/"); }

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

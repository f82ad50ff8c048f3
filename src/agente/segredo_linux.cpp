// Proteção com AES-256-GCM sob uma chave aleatória por usuário, guardada (0600) na pasta de
// dados do usuário, nunca ao lado do arquivo de configuração.
// Formato: base64( versão 1 | nonce de 12 bytes | cifrado | etiqueta de 16 bytes ).
#include "agente/segredo.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "comum/arquivo.hpp"
#include "comum/texto.hpp"

namespace tavrel::agente {

namespace {

namespace fs = std::filesystem;

constexpr unsigned char versaoFormato = 1;
constexpr size_t tamChave = 32, tamNonce = 12, tamEtiqueta = 16;

// An empty variable counts as unset. The order is XDG_DATA_HOME, then .local/share under HOME,
// then the current directory.
fs::path arquivoDaChave() {
  fs::path base;
  if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char *home = std::getenv("HOME"); home && *home) {
    base = fs::path(home) / ".local" / "share";
  } else {
    base = ".";
  }
  return base / "Tavrel" / "chave-segredos";
}

// Lê a chave do usuário; cria-a na primeira vez. A criação usa link() para que dois processos
// que começam juntos acabem com a mesma chave.
Resultado<std::string> chaveDoUsuario() {
  // Serialises the threads of this process: the temporary name below varies only by process id, so
  // two threads would write to the same file.
  static std::mutex mu;
  std::lock_guard trava(mu);
  fs::path caminho = arquivoDaChave();
  auto lida = lerArquivo(caminho);
  if (lida) {
    // A key of the wrong size is reported, not replaced, because a new key would make every secret
    // already protected impossible to open.
    if (lida->size() != tamChave)
      return Erro("chave de segredos corrompida: " + caminho.string());
    return lida;
  }
  // Only a missing file leads to creating a key. Other read failures, such as denied permission,
  // go back to the caller.
  if (lida.erro().sistema() != std::errc::no_such_file_or_directory)
    return lida.erro();

  std::error_code ec;
  fs::create_directories(caminho.parent_path(), ec);
  fs::permissions(caminho.parent_path(), fs::perms::owner_all, ec);
  std::string chave(tamChave, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char *>(chave.data()), int(tamChave)) != 1)
    return Erro("sem bytes aleatorios para a chave de segredos");
  fs::path temp = caminho;
  temp += "." + std::to_string(::getpid()) + ".tmp";
  // The key is written under a temporary name and linked only once complete, so the final name
  // never shows a partial key. Mode 0600 applies from the moment of creation.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return Erro::deSistema(std::error_code(errno, std::generic_category()));
  // A short write counts as failure. The close is checked too, since a file system may report a
  // delayed write error only there.
  bool escreveu = ::write(fd, chave.data(), chave.size()) == ssize_t(chave.size());
  bool fechou = ::close(fd) == 0;
  if (!escreveu || !fechou) {
    ::unlink(temp.c_str());
    return Erro("nao foi possivel gravar a chave de segredos");
  }
  int ligou = ::link(temp.c_str(), caminho.c_str());
  int erroLink = errno;
  ::unlink(temp.c_str());
  if (ligou != 0 && erroLink != EEXIST)
    return Erro::deSistema(std::error_code(erroLink, std::generic_category()));
  if (ligou != 0)
    return chaveDoUsuario(); // outro processo criou antes: usa a dele
  return chave;
}

using ContextoCifra = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

} // namespace

Resultado<std::string> protegerSegredo(const std::string &claro) {
  auto chave = chaveDoUsuario();
  if (!chave)
    return chave.erro();
  // A 5-byte secret takes 1 + 12 + 5 + 16 = 34 bytes before base64. GCM adds no padding, so the
  // ciphertext is as long as the text.
  std::string saida(1 + tamNonce + claro.size() + tamEtiqueta, '\0');
  auto *p = reinterpret_cast<unsigned char *>(saida.data());
  p[0] = versaoFormato;
  // A fresh nonce for each call is essential: repeating one under the same key breaks both the
  // secrecy and the authentication of GCM.
  if (RAND_bytes(p + 1, int(tamNonce)) != 1)
    return Erro("sem bytes aleatorios");
  ContextoCifra ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, fim = 0;
  // The order is fixed, as the tag can be read only after the final step. The 12-byte nonce is
  // OpenSSL's default length for GCM, so no length has to be set.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char *>(chave->data()), p + 1) != 1 ||
      EVP_EncryptUpdate(ctx.get(), p + 1 + tamNonce, &n,
                        reinterpret_cast<const unsigned char *>(claro.data()),
                        int(claro.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), p + 1 + tamNonce + n, &fim) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(tamEtiqueta),
                          p + 1 + tamNonce + claro.size()) != 1)
    return Erro("falha ao proteger o segredo");
  return paraBase64(saida);
}

std::optional<std::string> abrirSegredo(const std::string &protegido) {
  auto bytes = deBase64(protegido);
  // The minimum is 1 + 12 + 16 = 29 bytes, which is an empty secret. Plain text from an old
  // configuration normally stops at one of these checks.
  if (!bytes || bytes->size() < 1 + tamNonce + tamEtiqueta ||
      static_cast<unsigned char>((*bytes)[0]) != versaoFormato)
    return std::nullopt;
  // This also creates the key when none exists; a value sealed under another key then fails the
  // tag check and gives nullopt.
  auto chave = chaveDoUsuario();
  if (!chave)
    return std::nullopt;
  const auto *p = reinterpret_cast<const unsigned char *>(bytes->data());
  size_t tamCifrado = bytes->size() - 1 - tamNonce - tamEtiqueta;
  std::string claro(tamCifrado, '\0');
  ContextoCifra ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0, fim = 0;
  // Copied because the control call takes a non-const pointer.
  std::vector<unsigned char> etiqueta(p + 1 + tamNonce + tamCifrado, p + bytes->size());
  // The tag must be set before the final step, which is what verifies it. Until that succeeds the
  // bytes in claro are unauthenticated, so no failure path returns them.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char *>(chave->data()), p + 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(claro.data()), &n,
                        p + 1 + tamNonce, int(tamCifrado)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tamEtiqueta), etiqueta.data()) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(claro.data()) + n, &fim) !=
          1)
    return std::nullopt;
  return claro;
}

} // namespace tavrel::agente

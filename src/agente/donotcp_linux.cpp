// No Linux o dono vem de /proc/net/tcp (inode do socket) e de /proc/PID/fd (quem o tem aberto).
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agente/donotcp.hpp"

namespace tavrel::agente {

namespace {

namespace fs = std::filesystem;

// "0100007F:1F90" -> 0x1F90
bool portaDoEndereco(const std::string &endereco, std::uint16_t &porta) {
  auto dois = endereco.find(':');
  if (dois == std::string::npos)
    return false;
  unsigned v = 0;
  // Parsing starts after the colon and reads hexadecimal, which the kernel prints already in host
  // order for the port.
  auto [p, ec] =
      std::from_chars(endereco.data() + dois + 1, endereco.data() + endereco.size(), v, 16);
  if (ec != std::errc() || v > 0xffff)
    return false;
  porta = std::uint16_t(v);
  return true;
}

Resultado<std::string> inodeDoSocket(std::uint16_t portaLocal, std::uint16_t portaRemota) {
  std::ifstream tabela("/proc/net/tcp");
  if (!tabela)
    return Erro("nao foi possivel ler /proc/net/tcp");
  std::string linha;
  std::getline(tabela, linha); // cabeçalho
  while (std::getline(tabela, linha)) {
    std::istringstream campos(linha);
    // Columns are split on blanks. The queue pair and the timer pair are each joined by a colon,
    // so they read as one word and the inode is the tenth.
    std::string sl, local, remoto, estado, filas, timer, retr, uid, timeout, inode;
    if (!(campos >> sl >> local >> remoto >> estado >> filas >> timer >> retr >> uid >> timeout >>
          inode))
      continue;
    std::uint16_t pl, pr;
    // The wanted row is the other end's, so the ports are swapped: if we listen on 3240 and the
    // peer uses 51000, its row has local 51000 and remote 3240. Inode 0 means no process holds the
    // socket, as in TIME_WAIT.
    if (portaDoEndereco(local, pl) && portaDoEndereco(remoto, pr) && pl == portaRemota &&
        pr == portaLocal && inode != "0")
      return inode;
  }
  return Erro("conexao nao encontrada na tabela TCP");
}

} // namespace

Resultado<std::uint32_t> pidDaConexao(std::uint16_t portaLocal, std::uint16_t portaRemota) {
  auto inode = inodeDoSocket(portaLocal, portaRemota);
  if (!inode)
    return inode.erro();
  const std::string alvo = "socket:[" + *inode + "]";
  std::error_code ec;
  for (const auto &proc : fs::directory_iterator("/proc", ec)) {
    const std::string nome = proc.path().filename();
    std::uint32_t pid = 0;
    auto [p, e] = std::from_chars(nome.data(), nome.data() + nome.size(), pid);
    // Only fully numeric names are processes; "self" or "net" are skipped.
    if (e != std::errc() || p != nome.data() + nome.size())
      continue;
    std::error_code ecFd;
    // A process that has ended or denies access gives an empty iteration here, and the search goes
    // on.
    for (const auto &fd : fs::directory_iterator(proc.path() / "fd", ecFd)) {
      std::error_code ecLink;
      // A failed read returns an empty path, which never equals the target.
      if (fs::read_symlink(fd.path(), ecLink) == alvo)
        return pid;
    }
  }
  return Erro("dono da conexao nao encontrado");
}

} // namespace tavrel::agente

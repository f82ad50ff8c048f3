// No Windows o dono vem da tabela TCP do IP Helper (GetExtendedTcpTable).
#include <string>

#include "agente/donotcp.hpp"

// winsock2.h (AF_INET) antes de windows.h; os demais dependem dos dois.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

namespace tavrel::agente {

Resultado<std::uint32_t> pidDaConexao(std::uint16_t portaLocal, std::uint16_t portaRemota) {
  std::string buffer;
  DWORD tamanho = 0;
  for (int tentativa = 0; tentativa < 5; ++tentativa) {
    DWORD r = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &tamanho, FALSE,
                                  AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    if (r == NO_ERROR) {
      buffer.resize(tamanho);
      return pidNaTabelaTCP(buffer, portaLocal, portaRemota);
    }
    if (r != ERROR_INSUFFICIENT_BUFFER)
      return Erro("erro do Windows " + std::to_string(r));
    // Folga para a tabela que cresce entre as duas chamadas.
    tamanho += 1024;
    buffer.assign(tamanho, '\0');
  }
  return Erro("tabela TCP mudando sem parar");
}

} // namespace tavrel::agente

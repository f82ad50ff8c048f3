// Filho do teste do dono de conexão no Windows: conecta em 127.0.0.1:PORTA e fica com a
// conexão aberta até ser terminado (no máximo 30 s).
#include <cstdlib>

#include <winsock2.h>

#include <windows.h>

int main(int argc, char **argv) {
  if (argc != 2)
    return 2;
  WSADATA dados;
  if (WSAStartup(MAKEWORD(2, 2), &dados) != 0)
    return 1;
  SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
    return 1;
  Sleep(30000);
  return 0;
}

// O Winsock pronto para o primeiro socket (só no Windows).
#pragma once

namespace tavrel {

// WSAStartup uma vez por processo, sem WSACleanup: outros usuários do Winsock (o Asio) contam
// com ele até o fim. false quando o Winsock não subiu.
bool winsockIniciado();

} // namespace tavrel

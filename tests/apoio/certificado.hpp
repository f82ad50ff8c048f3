// Certificado autoassinado descartável para os servidores TLS de loopback dos testes: feito no
// processo (o Wine não tem a linha de comando do openssl) e novo a cada vez, sem chave fixa no
// repositório.
#pragma once

#include <string>

namespace tavrel::teste {

struct CertificadoDescartavel {
  std::string certPem, chavePem;
  std::string digest; // SHA-256 do DER, 64 hex minúsculos
};

// CN localhost; nomes alternativos IP 127.0.0.1 e DNS localhost; vale por uma hora.
CertificadoDescartavel GerarCertificado();

} // namespace tavrel::teste

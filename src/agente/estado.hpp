// A foto do estado do agente que a página lê, sem o agente: quem só mostra o estado não
// recompila a cada mudança do agente.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocolo/mensagens.hpp"

namespace tavrel::agente {

using MapaLatencias = std::map<std::string, std::int64_t>;

// A foto do estado que a página lê pelas chaves JSON.
struct Estado {
  bool Conectado = false;
  std::string Erro;
  bool PrecisaCredencial = false;
  std::optional<protocolo::InfoConta> Conta;
  std::string Aviso;
  std::int64_t AvisoNum = 0;
  std::string MeuID;
  std::string MeuNome;
  protocolo::Papel Papel;
  std::string Servidor;
  std::vector<protocolo::No> Nos;
  // Trocado por inteiro, nunca mudado no lugar: as fotos compartilham o mesmo mapa.
  std::shared_ptr<const MapaLatencias> Latencias;
  std::optional<protocolo::Saldo> Saldo;
  std::int64_t AjusteRelogioMs = 0;
  bool Bloqueado = false;
  std::optional<protocolo::Tempo> UsoAte;
};

void to_json(protocolo::Json &j, const Estado &e);

} // namespace tavrel::agente

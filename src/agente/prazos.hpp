#pragma once

#include <chrono>

#include "comum/sincronia.hpp"

namespace tavrel::agente {

using namespace std::chrono_literals;

// Prazos do agente; os testes encurtam.
struct Prazos {
  Duracao esperaInicial = 1s; // primeira espera entre tentativas
  Duracao esperaMaxima = 5s;  // a espera dobra até este teto
  Duracao sessaoLonga = 60s;  // tentativa mais longa que isto faz a próxima pausa ser a inicial
  Duracao esperaBloqueado = 30s;
  Duracao discar = 10s;
  Duracao resposta = 10s; // primeira resposta do servidor
  Duracao graca = 75s;
  Duracao varredura = 2s;
  Duracao latencia = 2s;
  Duracao saidaMensagens = 300ms; // tempo para o remetente escrever antes de esquecer
  Duracao verificarVirtual = 10s; // espera antes de cada conferência do aparelho virtual
};

} // namespace tavrel::agente

// Estado do controlador virtual simulado: uma pasta com um arquivo por porta virtual ocupada.
// O substituto do cliente USB/IP escreve; a enumeração simulada lê para saber se o "nó
// virtual" do aparelho começou a funcionar.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "comum/erro.hpp"

namespace tavrel::vhci {

struct Porta {
  int numero = 0;
  int processo = 0;     // processo que segura a conexão da porta
  std::string VID, PID; // quatro dígitos hexadecimais maiúsculos
  std::string busid;
  std::string serie;
  bool iniciado = false; // enumerado e configurado como um host faria
};

// $TAVREL_VHCI, ou /tmp/tavrel-vhci-<uid>.
std::filesystem::path pasta();
std::filesystem::path arquivoDaPorta(int numero);
std::filesystem::path soqueteDaPorta(int numero);

// Reserva o menor número de porta livre (1 em diante) criando o arquivo dela.
Resultado<int> reservarPorta();
Erro gravarPorta(const Porta &p);
std::optional<Porta> lerPorta(int numero);
std::vector<Porta> portas();
void liberarPorta(int numero);

} // namespace tavrel::vhci

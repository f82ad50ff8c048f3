// O cliente USB/IP local do técnico (usbip-win2 no Windows; no Linux a ferramenta usbip com o
// vhci-hcd, ou o substituto desta máquina no modo simulado) e a regra de quem pode conectar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "comum/processo.hpp"

namespace tavrel::agente {

std::filesystem::path caminhoUsbip();

// Número de série para "--serial": a parte depois da última barra invertida, de 1 a 15
// letras ou dígitos ASCII; senão vazio.
std::string serieUsbip(const std::string &dispositivo);

std::vector<std::string> argumentosAttach(std::uint16_t portaTCP, const std::string &serie);
std::vector<std::string> argumentosDetach(int porta);

// Roda a ferramenta com os argumentos; aoIniciar recebe o pid dela.
Execucao comandoUsbip(const std::vector<std::string> &argumentos,
                      const std::function<void(int)> &aoIniciar = {});

// Depois de um attach bem-sucedido: garante "port N" na saída. A ferramenta do Linux não
// escreve a porta; ela vem de "usbip port", no bloco que cita 127.0.0.1:portaTCP.
void completarSaidaAttach(Execucao &r, std::uint16_t portaTCP);
// O número da porta de "usbip port" (Linux) ligada a 127.0.0.1:portaTCP, ou -1.
int portaNaListagem(const std::string &listagem, std::uint16_t portaTCP);

// A conexão local vem do driver (Windows: o processo System, pid 4) ou, no Linux, do processo
// da ferramenta que nós iniciamos.
bool donoAceito(std::uint32_t pid, int pidIniciado);

} // namespace tavrel::agente

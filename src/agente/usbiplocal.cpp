// Partes do cliente USB/IP local comuns aos sistemas.
#include <regex>

#include "agente/usbiplocal.hpp"

namespace tavrel::agente {

// For example, "USB\X\AB12" yields "AB12", while "USB\X\6&1A&0" yields an empty string because of
// the ampersands.
std::string serieUsbip(const std::string &dispositivo) {
  auto barra = dispositivo.rfind('\\');
  if (barra == std::string::npos)
    return {};
  std::string serie = dispositivo.substr(barra + 1);
  if (serie.empty() || serie.size() > 15)
    return {};
  for (unsigned char c : serie)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
      return {};
  return serie;
}

Execucao comandoUsbip(const std::vector<std::string> &argumentos,
                      const std::function<void(int)> &aoIniciar) {
  std::vector<std::string> argv = {caminhoUsbip().string()};
  argv.insert(argv.end(), argumentos.begin(), argumentos.end());
  return executar(argv, aoIniciar);
}

int portaNaListagem(const std::string &listagem, std::uint16_t portaTCP) {
  // Blocos "Port NN: ..." seguidos das linhas do aparelho, entre elas
  // "-> usbip://127.0.0.1:PORTA/1-1".
  static const std::regex cabeca("^Port (\\d+):");
  const std::string alvo = "127.0.0.1:" + std::to_string(portaTCP) + "/";
  // Stays -1 until a header is seen, so an address before the first "Port" line is ignored. "Port
  // 00:" followed by a matching address returns 0, which is a valid port and not a failure.
  int atual = -1;
  std::size_t inicio = 0;
  while (inicio < listagem.size()) {
    auto fim = listagem.find('\n', inicio);
    // A last line without a newline runs to the end of the text; inicio then passes the size and
    // the loop ends.
    if (fim == std::string::npos)
      fim = listagem.size();
    std::string linha = listagem.substr(inicio, fim - inicio);
    std::smatch m;
    if (std::regex_search(linha, m, cabeca))
      atual = std::stoi(m[1]);
    else if (atual >= 0 && linha.find(alvo) != std::string::npos)
      return atual;
    inicio = fim + 1;
  }
  return -1;
}

} // namespace tavrel::agente

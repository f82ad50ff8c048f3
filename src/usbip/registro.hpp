// Registro de transferências de um compartilhamento: linhas detalhadas (até 6000),
// contadores por endpoint e status, e reconhecimento de firmware conhecido.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::usbip {

// Chave de depuração TAVREL_DEPURAR, lida uma vez: ligada só com o valor exato "1".
bool depurar();
bool depurarDeValor(const char *valor);

// Duração na forma compacta: 1.234ms, 15µs, 2m5s, 1h0m0s, 1.5s, 0s.
std::string duracaoCompacta(std::chrono::nanoseconds d);

// Texto entre aspas, com os caracteres especiais escapados.
std::string citar(std::string_view s);

// Nome do firmware reconhecido nos dados de uma transferência IN, ou vazio.
std::string identificarFirmware(std::uint16_t vid, std::span<const std::uint8_t> dados);

class Registro {
public:
  using Relogio = std::chrono::steady_clock;
  explicit Registro(Relogio::time_point inicio = Relogio::now());

  void anotar(std::string_view linha);
  void transferencia(std::uint8_t endpoint, std::uint32_t status);
  void firmware(std::uint16_t vid, std::span<const std::uint8_t> dados);
  bool Vazio() const;
  std::string Texto() const;

  // Recebe o nome do firmware, uma única vez, fora da trava do registro.
  void DefinirAoIdentificar(std::function<void(const std::string &)> f);

  static constexpr std::size_t Maximo = 6000;

private:
  mutable std::mutex mu_;
  Relogio::time_point inicio_;
  std::size_t max_ = Maximo;
  std::vector<std::string> linhas_;
  std::size_t cortado_ = 0;
  std::uint64_t total_ = 0;
  std::map<std::string, std::uint64_t> erros_;
  std::function<void(const std::string &)> aoIdentificar_;
  bool identificado_ = false;
};

std::shared_ptr<Registro> NovoRegistro();

} // namespace tavrel::usbip

// Peças dos testes da lógica do servidor sem rede: canal de mentira e o "ola" de um agente.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servidor/central.hpp"
#include "servidor/cripto.hpp"

namespace tavrel::servidor {

namespace fs = std::filesystem;

constexpr std::int64_t S = 1'000'000'000; // um segundo em ns
inline const std::string Email = "t@exemplo.com";

// Os nomes de técnico, cliente e aparelho e o relógio de mentira (nanossegundos, parado em t0
// até o teste andar com ele) dos testes da Central e das instâncias.
class ComRelogioFalso : public ::testing::Test {
protected:
  const std::string tecId = std::string(32, 'a'), cliId = std::string(32, 'c');
  const std::string token = aleatorioHex(32), aparelho = "USB\\VID_0483&PID_5740\\1";
  const std::int64_t t0 = 1'800'000'000 * S;
  std::int64_t agora = t0;
  fs::path pasta;
};

// Uma sessão de controle vista do servidor: guarda o que recebeu, decodificado.
struct CanalFalso : Canal {
  std::vector<protocolo::Mensagem> recebidas;
  bool fechado = false;
  std::uint16_t codigo = 0;
  void enviar(std::string texto) override {
    auto m = protocolo::decodificar<protocolo::Mensagem>(texto);
    ASSERT_TRUE(m.ok()) << texto;
    recebidas.push_back(*m);
  }
  void fechar(std::uint16_t c, std::string) override {
    fechado = true;
    codigo = c;
  }
  int contar(const std::string &tipo) const {
    return static_cast<int>(
        std::count_if(recebidas.begin(), recebidas.end(), [&](auto &m) { return m.Tipo == tipo; }));
  }
};

inline protocolo::Mensagem ola(const std::string &id, const std::string &papel,
                               const std::string &credencial) {
  protocolo::Ola o;
  o.ID = id;
  o.Nome = papel == protocolo::PapelTecnico ? "Bancada" : "Caixa";
  o.Papel = papel;
  o.Modo = "app";
  o.Credencial = credencial;
  o.Versao = protocolo::VersaoProtocolo;
  return protocolo::Mensagem{.Tipo = "ola", .Ola = o};
}

// O "ola" de um agente direto na Central de uma instância sozinha.
inline std::uint64_t entrar(Central &c, Banco &b, Bloqueio &bl, std::shared_ptr<Canal> canal,
                            const protocolo::Mensagem &m) {
  return c.ola(std::move(canal), apresentar(b, bl, protocolo::codificar(m), "::1"), "::1");
}

} // namespace tavrel::servidor

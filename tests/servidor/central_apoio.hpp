// Peças dos testes da lógica do servidor sem rede: canal de mentira e o "ola" de um agente.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "servidor/central.hpp"

namespace tavrel::servidor {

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

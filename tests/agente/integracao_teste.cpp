// Agentes sem janela (tavrel-agente) contra o servidor de retransmissão de verdade, por TLS
// com o certificado autoassinado dele fixado.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cena.hpp"

using namespace tavrel::cena;

namespace {

const Json *noCliente(const Json &estado) {
  for (const auto &n : estado["nos"])
    if (n["papel"] == "cliente" && n["id"] != estado["meu_id"])
      return &n;
  return nullptr;
}

} // namespace

TEST(Integracao, BloqueioChegaAoTecnicoESaidaPendenteERevogada) {
  auto montada = Cena::Montar({.bin = BIN});
  ASSERT_TRUE(montada) << montada.erro().texto();
  auto &c = **montada;
  ASSERT_FALSE(c.entrarTecnico());
  EXPECT_EQ(c.tecnico->estado()["saldo"]["conexoes"], 5);
  ASSERT_FALSE(c.juntarCliente());
  const Json estado = c.tecnico->estado();
  const Json *n = noCliente(estado);
  ASSERT_TRUE(n);
  std::string alvo;
  for (const auto &d : (*n)["dispositivos"])
    if (d["bloqueado"] == false)
      alvo = d["id"];
  ASSERT_FALSE(alvo.empty());

  c.cliente->escrever("bloquear " + alvo + " 1");
  auto e = c.tecnico->esperar([&](const Json &j) {
    auto n = j.contains("nos") ? noCliente(j) : nullptr;
    if (!n || !(*n)["dispositivos"].is_array())
      return false;
    for (const auto &d : (*n)["dispositivos"])
      if (d["id"] == alvo && d["bloqueado"] == true)
        return true;
    return false;
  });
  EXPECT_TRUE(e) << "bloqueio nao chegou ao tecnico";

  // Saída com o servidor fora: fica anotada e é revogada quando ele volta.
  c.pararServidor();
  c.tecnico->escrever("sair");
  ASSERT_TRUE(c.tecnico->esperar([](const Json &j) { return j.value("comando", "") == "sair"; }));
  auto pendentes = [&] {
    std::ifstream f(c.pasta() / "tecnico" / "tecnico.json");
    auto j = Json::parse(f, nullptr, false);
    return j.is_object() && j.contains("sair_pendente") ? j["sair_pendente"].size() : 0u;
  };
  // A revogação tentada com o servidor fora não se confirma e a entrada fica.
  ASSERT_TRUE(esperarAte(
      [&] { return c.contarNoLog("tecnico", "sair da conta: o servidor ainda nao confirmou") > 0; },
      10s));
  EXPECT_EQ(pendentes(), 1u);
  ASSERT_FALSE(c.iniciarServidor());
  // A próxima entrada com sessão aceita revoga o token antigo.
  c.tecnico->escrever("entrar " + c.url() + " " + c.email() + " " + c.senha());
  ASSERT_TRUE(c.tecnico->esperar([](const Json &j) { return j.value("conectado", false); }, 20s));
  for (int i = 0; i < 50 && pendentes() != 0; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pendentes(), 0u);

  EXPECT_EQ(c.cliente->parar(), 0);
  EXPECT_EQ(c.tecnico->parar(), 0);
}

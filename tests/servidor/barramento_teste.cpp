// O barramento entre processos no PostgreSQL de teste: ordem por remetente, corpo de qualquer
// tamanho e byte, difusão só às outras vivas, e carta guardada para quem ainda não escutava.
#include <chrono>
#include <map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "postgres_apoio.hpp"
#include "servidor/banco.hpp"
#include "servidor/barramento_postgres.hpp"

namespace tavrel::servidor {
namespace {

using namespace std::chrono_literals;
using Cartas = std::vector<std::pair<std::string, std::string>>; // (de, texto)

TEST(BarramentoPostgres, CartasEmOrdemDeQualquerTamanhoAUmaOuATodasAsOutras) {
  if (teste::postgresDeTeste().empty())
    GTEST_SKIP() << teste::SemPostgres;
  teste::BancoPostgresTeste bt;
  ASSERT_FALSE(bt.endereco().empty());
  auto banco = Banco::abrir(bt.endereco()); // cria as tabelas
  ASSERT_TRUE(banco) << banco.erro().texto();
  const std::int64_t agora = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  for (auto i : {"a", "b", "c"})
    ASSERT_TRUE((*banco)->renovarLares(i, agora, agora + 600'000'000'000));

  boost::asio::io_context ioc;
  auto guarda = boost::asio::make_work_guard(ioc);
  std::map<std::string, Cartas> recebido;
  auto abrir = [&](const std::string &id) {
    auto b = BarramentoPostgres::abrir(bt.endereco(), id, ioc.get_executor());
    EXPECT_TRUE(b) << b.erro().texto();
    (*b)->receber([&recebido, id](const std::string &de, std::string t) {
      recebido[id].emplace_back(de, std::move(t));
    });
    return std::move(*b);
  };
  auto a = abrir("a");
  auto b = abrir("b");
  auto c = abrir("c");
  std::string grande(1 << 20, 'x'); // maior que um NOTIFY; bytes que um texto não guardaria
  grande[5] = '\0';
  grande[7] = '\xff';
  for (int i = 0; i < 50; ++i)
    a->enviar("b", std::to_string(i));
  a->enviar("b", grande);
  a->enviar("", "todas");
  a->enviar("d", "antes de d escutar");
  c->enviar("b", "de c");
  auto rodarAte = [&](auto pronto) {
    const auto fim = std::chrono::steady_clock::now() + 20s;
    while (!pronto() && std::chrono::steady_clock::now() < fim)
      ioc.run_for(20ms);
  };
  rodarAte([&] { return recebido["b"].size() >= 53 && recebido["c"].size() >= 1; });

  Cartas deA;
  for (auto &x : recebido["b"])
    if (x.first == "a")
      deA.push_back(x);
  ASSERT_EQ(deA.size(), 52u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(deA[i].second, std::to_string(i));
  EXPECT_TRUE(deA[50].second == grande) << "corpo grande chegou com " << deA[50].second.size();
  EXPECT_EQ(deA[51].second, "todas");
  EXPECT_EQ(recebido["b"].size(), 53u);
  EXPECT_EQ(recebido["c"], (Cartas{{"a", "todas"}}));
  EXPECT_TRUE(recebido["a"].empty()); // a difusão não volta a quem mandou

  // A carta para quem ainda não escutava fica guardada e chega quando ele começa.
  auto d = abrir("d");
  rodarAte([&] { return !recebido["d"].empty(); });
  EXPECT_EQ(recebido["d"], (Cartas{{"a", "antes de d escutar"}}));

  // Sem receptor, as cartas já postadas caem sem tocar em ninguém; fechar espera as linhas.
  b->receber(nullptr);
  a->enviar("b", "depois");
  a.reset();
  b.reset();
  ioc.run_for(200ms);
  EXPECT_EQ(recebido["b"].size(), 53u);
}

} // namespace
} // namespace tavrel::servidor

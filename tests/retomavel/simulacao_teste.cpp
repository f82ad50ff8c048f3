// O protocolo num enlace simulado, por roteiros fixos: os mesmos do alvo de fuzzing, gerados de
// sementes, para a conferência rodar em todo teste sem o libFuzzer.
#include <gtest/gtest.h>

#include "auxiliares.hpp"
#include "retomavel/simulacao.hpp"

namespace tavrel::retomavel {
namespace {

TEST(Simulacao, CadaByteChegaUmaVezEmOrdemOuOsDoisAcabam) {
  for (std::uint64_t semente = 1; semente <= 300; ++semente) {
    teste::Gerador g(semente);
    Bytes roteiro(64 + g.proximo() % 4033);
    g.preencher(roteiro);
    auto falha = simularProtocolo(roteiro);
    ASSERT_TRUE(falha.empty()) << "semente " << semente << ": " << falha;
  }
}

} // namespace
} // namespace tavrel::retomavel

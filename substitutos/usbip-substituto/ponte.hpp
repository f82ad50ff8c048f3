// Ponte entre um soquete local (unix) e os endpoints bulk do aparelho importado: o que chega
// no soquete vira transferências OUT, e transferências IN sempre pendentes devolvem os bytes
// do aparelho. Para a porta serial simulada, o soquete se comporta como a própria porta.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "usbip/motor.hpp"
#include "usbiphost/host.hpp"

namespace tavrel {

class Ponte {
public:
  // emVoo: transferências de cada sentido em andamento.
  Ponte(usbiphost::Cliente &c, std::vector<std::uint8_t> configuracao,
        std::filesystem::path soquete, int emVoo = EmVooPadrao);
  ~Ponte();

  // Acha os endpoints bulk e começa a aceitar clientes no soquete.
  Erro Abrir();
  void Fechar();

  // Com 16 de 16 KiB em voo, a vazão do eco direto já não cresce com mais, e a pelo servidor
  // cresce pouco: o que se mede é a capacidade do caminho, não uma ida e volta por janela.
  static constexpr int EmVooPadrao = 16;
  // Os dois sentidos juntos cabem no limite de transferências em andamento do servidor.
  static constexpr int MaiorEmVoo = static_cast<int>(usbip::MaximoEmAndamento / 2);
  static constexpr std::uint32_t Pedaco = 16384;
  // Variável de ambiente que troca emVoo no substituto (o benchmark a usa).
  static constexpr const char *VariavelEmVoo = "TAVREL_PONTE_EM_VOO";

private:
  void aceitar();
  void servir(int cliente);
  void submeterIn(int cliente, std::uint64_t vez);

  usbiphost::Cliente &c_;
  std::vector<std::uint8_t> configuracao_;
  std::filesystem::path caminho_;
  const int emVoo_;
  std::uint8_t epIn_ = 0, epOut_ = 0;
  int escuta_ = -1;
  std::thread aceitador_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool ativo_ = false;          // há um cliente sendo servido
  std::uint64_t vez_ = 0;       // conta os clientes servidos
  std::set<std::uint32_t> ins_; // seqnums dos IN pendentes
  int outs_ = 0;                // OUT pendentes
};

} // namespace tavrel

// Várias instâncias do servidor num banco só. Cada conta tem a cada momento um lar, a única
// instância cuja Central roda a lógica dela (o prazo fica no banco). Uma sessão de controle que
// chega a outra instância é repassada pelo barramento: os textos do agente vão ao lar, e o que a
// Central de lá manda ao canal volta pelo mesmo caminho. Sem barramento, esta instância é o lar
// de tudo, como um servidor sozinho. Sem rede e numa thread só (a do io_context).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "servidor/barramento.hpp"
#include "servidor/central.hpp"

namespace tavrel::servidor {

class Roteador {
public:
  // Prazo do lar e intervalo de manter(): um lar que para de renovar perde as contas em ~10 s.
  static constexpr std::int64_t PrazoNs = 10'000'000'000;
  static constexpr std::int64_t IntervaloNs = 2'000'000'000;

  // `barramento` nulo: instância sozinha.
  Roteador(Banco &banco, Bloqueio &bloqueio, Central &central, Barramento *barramento,
           std::string instancia, Central::Relogio relogio = {});
  ~Roteador();
  Roteador(const Roteador &) = delete;
  Roteador &operator=(const Roteador &) = delete;

  // Como os de Central, para as sessões de controle desta instância (locais ou repassadas).
  std::uint64_t ola(std::shared_ptr<Canal> canal, std::string_view texto,
                    const std::string &endereco);
  void mensagem(std::uint64_t ligacao, std::string_view texto);
  void saiu(std::uint64_t ligacao);

  // Túneis: os dois lados se encontram nesta instância, que não precisa ser o lar.
  bool sessaoViva(const std::string &sessao);
  void tunelDoTecnico(const std::string &sessao, std::int64_t canal);
  // A sessão acabou (aqui ou no lar dela): os túneis dela nesta instância fecham.
  std::function<void(const std::string &sessao)> aoEncerrarSessao;

  // A cada IntervaloNs: renova o prazo, assume as contas que ficaram para esta instância, solta
  // as perdidas e fecha as sessões repassadas a instâncias que sumiram.
  void manter();
  // Parada anunciada: as contas ficam sem lar na hora, as outras instâncias sabem e as sessões
  // de controle daqui são mandadas reconectar (em outra instância).
  void parar();

  const std::string &instancia() const { return eu_; }

private:
  struct Ligacao {
    std::shared_ptr<Canal> canal;
    std::uint64_t central = 0; // local: o número na Central; 0: repassada ao lar
    std::string lar;
    bool perdida = false; // o lar sumiu e o agente já foi mandado reconectar
  };
  class CanalRemoto;

  // O lar da conta, tomando-a quando está sem lar; nullopt quando o banco falhou.
  std::optional<std::string> lar(std::int64_t conta);
  void recebido(const std::string &de, const std::string &texto);
  // A instância sumiu: o que dependia dela acaba aqui.
  void sumiu(const std::string &instancia);
  void enviar(const std::string &para, const std::string &cabecalho, std::string_view corpo = {});

  Banco &banco_;
  Bloqueio &bloqueio_;
  Central &central_;
  Barramento *barramento_;
  std::string eu_;
  Central::Relogio agora_;
  std::int64_t ultimaBatida_ = 0;
  std::uint64_t proxima_ = 1;
  std::map<std::uint64_t, Ligacao> ligacoes_;
  // Sessões repassadas por outras instâncias: (instância, número lá) → ligação na Central.
  std::map<std::pair<std::string, std::uint64_t>, std::uint64_t> remotas_;
};

} // namespace tavrel::servidor

// Par de transportes em memória com injeção de falhas, para testar o fluxo sem rede: cair já,
// cair depois de N bytes, travar, fatiar leituras e atrasar a entrega.
#pragma once

#include <cstdint>
#include <memory>

#include "comum/sincronia.hpp"
#include "retomavel/transporte.hpp"

namespace tavrel::retomavel {

class TransporteMemoria;

struct ParMemoria {
  std::shared_ptr<TransporteMemoria> a, b;
};

// Cada sentido guarda no máximo capacidade bytes em trânsito; quem escreve além disso espera.
ParMemoria criarParMemoria(std::size_t capacidade = std::size_t{256} << 10);

class TransporteMemoria final : public Transporte {
public:
  Erro EscreverPartes(Partes partes) override;
  Resultado<std::size_t> Ler(std::span<std::uint8_t> destino) override;
  // Esta ponta falha daqui em diante; a outra lê o que já estava a caminho e depois o fim,
  // e as escritas dela passam sem entregar nada (como no TCP antes do reset).
  void Fechar() override;
  void PrazoLeitura(Instante prazo) override;
  void PrazoEscrita(Instante prazo) override;

  // Falhas. Derrubar vale para a ligação toda; as outras, para o que ESTA ponta envia.
  // Cai agora: as duas pontas falham e o que estava em trânsito se perde.
  void Derrubar();
  // Entrega mais n bytes desta ponta e cai (a outra ponta ainda lê esses n bytes).
  void DerrubarApos(std::uint64_t n);
  // Retém o que esta ponta envia: a outra não recebe nada até destravar.
  void Travar(bool travado);
  // Cada leitura da outra ponta pega no máximo max bytes (0 = sem limite).
  void Fatiar(std::size_t max);
  // Cada byte enviado daqui fica legível só depois do atraso.
  void Atrasar(Duracao atraso);

  // Bytes aceitos por Escrever nesta ponta.
  std::uint64_t Enviados() const;
  // Bytes entregues por Ler nesta ponta.
  std::uint64_t Lidos() const;

  struct Ligacao;
  TransporteMemoria(std::shared_ptr<Ligacao> ligacao, int lado);

private:
  std::shared_ptr<Ligacao> l_;
  int lado_;
};

} // namespace tavrel::retomavel

#include "retomavel/protocolo.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "retomavel/erros.hpp"

namespace tavrel::retomavel {

using namespace std::chrono_literals;

Protocolo::Protocolo(Duracao tolerancia, Duracao prazoLeitura, Instante criacao)
    : tolerancia_(tolerancia), prazoLeitura_(prazoLeitura), semDesde_(criacao) {}

Erro Protocolo::Retomar(std::uint64_t p, Instante agora) {
  if (fim_)
    return fim_;
  if (p < basePend_ || p > totalEnv_) {
    Erro e{std::string(textoDessincronizados)};
    Encerrar(e);
    return e;
  }
  confirmar(p);
  enviadoTr_ = p;
  ligado_ = true;
  semDesde_ = Instante{};
  chegou_ = agora;
  // O aperto acabou de dizer a contagem ao par.
  ackEnviado_ = totalRec_;
  montagem_.clear();
  usados_ = 0;
  return {};
}

bool Protocolo::Perder(Instante agora) {
  if (!ligado_)
    return false;
  ligado_ = false;
  semDesde_ = agora;
  montagem_.clear();
  usados_ = 0;
  return true;
}

const Efeitos &Protocolo::Receber(std::span<const std::uint8_t> chegou, Momento m) {
  efeitos_.entregar.clear();
  efeitos_.queda = {};
  efeitos_.encerrou = efeitos_.responder = efeitos_.liberou = false;
  efeitos_.latencia.reset();
  if (usados_ > 0) {
    montagem_.erase(montagem_.begin(), montagem_.begin() + static_cast<std::ptrdiff_t>(usados_));
    usados_ = 0;
  }
  if (!ligado_)
    return efeitos_;
  chegou_ = m.agora;
  // Sem quadro pela metade, trata direto do que chegou e só guarda a sobra.
  std::span<const std::uint8_t> dados = chegou;
  if (!montagem_.empty()) {
    montagem_.insert(montagem_.end(), chegou.begin(), chegou.end());
    dados = montagem_;
  }
  auto usados = tratarInteiros(dados, m);
  if (!usados) {
    // O entregue ainda pode apontar para a montagem: ela some na próxima remessa.
    usados_ = montagem_.size();
    return efeitos_;
  }
  if (dados.data() == montagem_.data())
    usados_ = *usados;
  else
    montagem_.assign(dados.begin() + static_cast<std::ptrdiff_t>(*usados), dados.end());
  efeitos_.responder = totalRec_ - ackEnviado_ >= limiteSemConfirmar || !pongs_.empty();
  return efeitos_;
}

std::optional<std::size_t> Protocolo::tratarInteiros(std::span<const std::uint8_t> b,
                                                     Momento m) {
  std::size_t usados = 0;
  for (;;) {
    auto q = quadroNoComeco(b.subspan(usados));
    if (!q) {
      efeitos_.queda = q.erro();
      Perder(m.agora);
      return std::nullopt;
    }
    if (q->empty())
      return usados;
    usados += q->size();
    if (!tratar((*q)[0], q->subspan(tamCabecalho), m))
      return std::nullopt;
  }
}

bool Protocolo::tratar(std::uint8_t tipo, std::span<const std::uint8_t> carga, Momento m) {
  switch (tipo) {
  case quadroDados: {
    if (carga.size() < 8)
      break;
    std::uint64_t off = lerU64(carga);
    std::span<const std::uint8_t> dados = carga.subspan(8);
    if (off < totalRec_) {
      // Reenvio depois de uma retomada: só a parte nova conta.
      std::uint64_t pular = std::min<std::uint64_t>(totalRec_ - off, dados.size());
      dados = dados.subspan(static_cast<std::size_t>(pular));
      off = totalRec_;
    }
    if (off != totalRec_ || dados.empty())
      break; // fora de ordem ou todo repetido
    totalRec_ += dados.size();
    efeitos_.entregar.push_back(dados);
    break;
  }
  case quadroConfirma:
    if (carga.size() == 8)
      confirmar(lerU64(carga));
    break;
  case quadroFim:
    Encerrar(errFluxoEncerrado());
    efeitos_.encerrou = true;
    return false;
  case quadroPing:
    if (carga.size() == 8 && pongs_.size() < maxPongs) {
      auto &p = pongs_.emplace_back();
      std::memcpy(p.data(), carga.data(), p.size());
    }
    break;
  case quadroPong:
    if (carga.size() == 8) {
      std::uint64_t enviado = lerU64(carga);
      // Sem sinal: um pong do futuro ou de 60 s ou mais atrás não mede nada.
      if (enviado < m.paredeNs) {
        auto passou = std::chrono::nanoseconds(m.paredeNs - enviado);
        if (passou < 60s) {
          latencia_ = std::chrono::duration_cast<Duracao>(passou);
          medidaEm_ = m.agora;
          efeitos_.latencia = latencia_;
        }
      }
    }
    break;
  default:
    break; // tipos sem uso e apertos tardios
  }
  return true;
}

void Protocolo::confirmar(std::uint64_t n) {
  if (n <= basePend_ || n > totalEnv_)
    return;
  const bool cheia = pendente_.tamanho() > limitePendente;
  pendente_.descartar(static_cast<std::size_t>(n - basePend_));
  basePend_ = n;
  if (cheia && pendente_.tamanho() <= limitePendente)
    efeitos_.liberou = true;
}

Erro Protocolo::Escrever(std::span<const std::uint8_t> dados) {
  if (fim_)
    return fim_;
  pendente_.acrescentar(dados);
  totalEnv_ += dados.size();
  return {};
}

bool Protocolo::Montar(Lote &lote) {
  if (!ligado_)
    return false;
  bool algo = false;
  std::size_t passada = 0;
  while (enviadoTr_ < totalEnv_ && passada < maxDadosPassada) {
    auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(maxDadosQuadro, totalEnv_ - enviadoTr_));
    lote.dados(enviadoTr_, pendente_.ver(static_cast<std::size_t>(enviadoTr_ - basePend_), n));
    enviadoTr_ += n;
    passada += n;
    algo = true;
  }
  if (ackEnviado_ < totalRec_) {
    lote.curto(quadroConfirma, u64(totalRec_));
    ackEnviado_ = totalRec_;
    algo = true;
  }
  for (const auto &pong : pongs_)
    lote.curto(quadroPong, pong);
  algo = algo || !pongs_.empty();
  pongs_.clear();
  return algo;
}

void Protocolo::Tique(Lote &lote, Momento m) {
  if (!ligado_)
    return;
  lote.curto(quadroConfirma, u64(totalRec_));
  ackEnviado_ = totalRec_;
  lote.curto(quadroPing, u64(m.paredeNs));
}

Vigilia Protocolo::Vigiar(Instante agora) {
  if (fim_)
    return Vigilia::nada;
  if (!ligado_) {
    if (agora - semDesde_ <= tolerancia_)
      return Vigilia::nada;
    Encerrar(errTempoDemais());
    return Vigilia::encerrou;
  }
  // O par confirma e pinga a cada tique: um transporte calado por tanto tempo não serve.
  if (agora - chegou_ <= prazoLeitura_)
    return Vigilia::nada;
  Perder(agora);
  return Vigilia::derrubar;
}

bool Protocolo::Encerrar(Erro err) {
  if (fim_)
    return false;
  fim_ = std::move(err);
  ligado_ = false;
  // O que não foi confirmado se perde com o fim; a memória volta já.
  pendente_.limpar();
  basePend_ = enviadoTr_ = totalEnv_;
  return true;
}

Duracao Protocolo::Latencia(Instante agora, Duracao validade) const {
  if (!ligado_ || medidaEm_ == Instante{} || agora - medidaEm_ > validade)
    return Duracao{};
  return latencia_;
}

} // namespace tavrel::retomavel

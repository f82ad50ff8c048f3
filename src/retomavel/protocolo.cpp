#include "retomavel/protocolo.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "retomavel/erros.hpp"

namespace tavrel::retomavel {

using namespace std::chrono_literals;

namespace {

// Bytes que faltam para o quadro começado em b ficar inteiro; zero também quando o cabeçalho
// já diz que ele é grande demais (quem trata o recusa).
std::size_t faltaNoQuadro(const Bytes &b) {
  if (b.size() < tamCabecalho)
    return tamCabecalho - b.size();
  std::size_t carga = tamanhoCarga(b.data());
  if (carga > maxCarga)
    return 0;
  return tamCabecalho + carga - b.size();
}

} // namespace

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
  enviadoTr_ = p;
  confirmar(p);
  ligado_ = true;
  semDesde_ = Instante{};
  chegou_ = agora;
  // O aperto acabou de dizer a contagem ao par.
  ackEnviado_ = totalRec_;
  montagem_.clear();
  return {};
}

bool Protocolo::Perder(Instante agora) {
  if (!ligado_)
    return false;
  ligado_ = false;
  semDesde_ = agora;
  montagem_.clear();
  return true;
}

const Efeitos &Protocolo::Receber(std::span<const std::uint8_t> chegou, Momento m) {
  efeitos_.entregar.clear();
  efeitos_.queda = {};
  efeitos_.encerrou = efeitos_.responder = efeitos_.liberou = false;
  efeitos_.latencia.reset();
  if (!ligado_)
    return efeitos_;
  chegou_ = m.agora;
  if (!montagem_.empty()) {
    // Completa o quadro pela metade num buffer à parte: o que ele entregar fica visto lá até
    // a próxima remessa, enquanto a sobra desta vai para a montagem.
    completo_.swap(montagem_);
    montagem_.clear();
    for (std::size_t n; (n = faltaNoQuadro(completo_)) > 0 && !chegou.empty();) {
      n = std::min(n, chegou.size());
      completo_.insert(completo_.end(), chegou.begin(),
                       chegou.begin() + static_cast<std::ptrdiff_t>(n));
      chegou = chegou.subspan(n);
    }
    auto usados = tratarInteiros(completo_, m);
    if (!usados)
      return efeitos_;
    if (*usados == 0) {
      completo_.swap(montagem_); // ainda pela metade: chegou acabou
      return efeitos_;
    }
  }
  auto usados = tratarInteiros(chegou, m);
  if (!usados)
    return efeitos_;
  montagem_.assign(chegou.begin() + static_cast<std::ptrdiff_t>(*usados), chegou.end());
  efeitos_.responder = totalRec_ - ackEnviado_ >= limiteSemConfirmar || !pongs_.empty();
  return efeitos_;
}

std::optional<std::size_t> Protocolo::tratarInteiros(std::span<const std::uint8_t> b, Momento m) {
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
  // Além do que já saiu neste transporte o par não pode ter recebido: aceitar poria a base da
  // fila à frente do próximo byte a mandar.
  if (n <= basePend_ || n > enviadoTr_)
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

bool Protocolo::Encerrar(Erro err, Lote *aviso) {
  if (fim_)
    return false;
  if (aviso && ligado_)
    aviso->curto(quadroFim, {});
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

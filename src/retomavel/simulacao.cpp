#include "retomavel/simulacao.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <vector>

#include "retomavel/erros.hpp"
#include "retomavel/protocolo.hpp"

namespace tavrel::retomavel {

namespace {

using namespace std::chrono_literals;

constexpr Duracao tolerancia = 60s;
constexpr Duracao prazoLeitura = 6s;
// Bytes escritos por lado, no máximo: muitos quadros cheios, e ainda milhares de execuções
// por segundo no fuzzing.
constexpr std::uint64_t maxEscritos = std::uint64_t{192} << 10;
constexpr std::size_t maxPassos = 20000;

// Transporte que só junta o que se escreve.
class Coletor final : public Transporte {
public:
  Bytes bytes;
  Erro EscreverPartes(Partes partes) override {
    for (auto p : partes)
      bytes.insert(bytes.end(), p.begin(), p.end());
    return {};
  }
  Resultado<std::size_t> Ler(std::span<std::uint8_t>) override { return erroFim(); }
  void Fechar() override {}
  void PrazoLeitura(Instante) override {}
  void PrazoEscrita(Instante) override {}
};

// O byte na posição pos do fluxo escrito pelo lado: depende da posição, então repetido,
// perdido ou fora de ordem não passa na conferência.
std::uint8_t byteDe(int lado, std::uint64_t pos) {
  std::uint64_t z = pos * 2 + static_cast<std::uint64_t>(lado) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint8_t>(z ^ (z >> 31));
}

// Um transporte: bytes a caminho de cada lado e o aperto de mão de cada um.
struct Enlace {
  std::array<std::deque<std::uint8_t>, 2> fila; // fila[i]: indo para o lado i
  std::array<bool, 2> entrou{};
  std::array<std::uint64_t, 2> aperto{};
  bool retomado = false;
  bool morto = false;
};

class Simulacao {
public:
  explicit Simulacao(std::span<const std::uint8_t> roteiro)
      : r_(roteiro), lados_{Lado{Protocolo(tolerancia, prazoLeitura, Instante{})},
                            Lado{Protocolo(tolerancia, prazoLeitura, Instante{})}} {}

  std::string rodar() {
    conectar(0);
    conectar(1);
    for (std::size_t passos = 0; pos_ < r_.size() && passos < maxPassos && falha_.empty(); ++passos)
      passo();
    if (falha_.empty())
      acomodar();
    return falha_;
  }

private:
  struct Lado {
    Protocolo p;
    int atual = -1;
    std::uint64_t escritos = 0, conferidos = 0;
  };

  std::uint8_t proximo() { return pos_ < r_.size() ? r_[pos_++] : 0; }
  Momento momento() const {
    return {Instante{} + decorrido_,
            1'000'000'000'000'000'000ull +
                static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(decorrido_).count())};
  }
  void falhar(std::string s) {
    if (falha_.empty())
      falha_ = std::move(s);
  }

  void passo() {
    std::uint8_t b = proximo();
    int l = b & 1;
    switch ((b >> 1) % 9) {
    case 0: {
      std::size_t n = (std::size_t{proximo()} + 1) * (proximo() % 4 == 0 ? 256 : 7);
      escrever(l, n);
      break;
    }
    case 1:
      montar(l);
      break;
    case 2:
      entregar(l, std::size_t{proximo()} + 1);
      break;
    case 3:
      entregar(l, (std::size_t{proximo()} + 1) * 512);
      break;
    case 4: {
      Lote lote;
      lados_[l].p.Tique(lote, momento());
      enviar(l, lote);
      vigiar(l);
      break;
    }
    case 5:
      decorrido_ += (proximo() % 32) * 250ms;
      vigiar(0);
      vigiar(1);
      break;
    case 6:
      conectar(l);
      break;
    case 7:
      derrubar(l);
      break;
    case 8:
      // Raro: fechar tira a graça do resto do roteiro.
      if (proximo() < 4)
        fechar(l);
      else
        montar(l);
      break;
    }
  }

  void escrever(int l, std::size_t n) {
    auto &x = lados_[l];
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, maxEscritos - x.escritos));
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
      b[i] = byteDe(l, x.escritos + i);
    if (x.p.Escrever(b))
      return; // acabou: nada entra
    x.escritos += n;
  }

  // O que o lado l põe no seu transporte atual; perdido se ele já caiu.
  void enviar(int l, Lote &lote) {
    Bytes b = bytesDoLote(lote);
    auto &x = lados_[l];
    if (x.atual < 0 || b.empty())
      return;
    auto &e = enlaces_[static_cast<std::size_t>(x.atual)];
    if (e.morto || !e.retomado)
      return;
    e.fila[static_cast<std::size_t>(1 - l)].insert(e.fila[static_cast<std::size_t>(1 - l)].end(),
                                                   b.begin(), b.end());
  }

  void montar(int l) {
    Lote lote;
    while (lados_[l].p.Montar(lote))
      enviar(l, lote);
  }

  void vigiar(int l) { lados_[l].p.Vigiar(momento().agora); }

  // Até n bytes a caminho do lado l no transporte dele, numa remessa só.
  void entregar(int l, std::size_t n) {
    auto &x = lados_[l];
    if (x.atual < 0)
      return;
    auto &e = enlaces_[static_cast<std::size_t>(x.atual)];
    auto &fila = e.fila[static_cast<std::size_t>(l)];
    n = std::min(n, fila.size());
    if (n == 0)
      return;
    Bytes b(fila.begin(), fila.begin() + static_cast<std::ptrdiff_t>(n));
    fila.erase(fila.begin(), fila.begin() + static_cast<std::ptrdiff_t>(n));
    // Caído (vigia ou quadro inválido), o lado não lê mais deste transporte.
    if (!x.p.Ligado())
      return;
    const Efeitos &ef = x.p.Receber(b, momento());
    const auto &par = lados_[1 - l];
    for (auto d : ef.entregar)
      for (auto c : d) {
        if (x.conferidos >= par.escritos)
          return falhar("lado " + std::to_string(l) + " recebeu além do escrito");
        if (c != byteDe(1 - l, x.conferidos))
          return falhar("lado " + std::to_string(l) + " recebeu byte errado na posição " +
                        std::to_string(x.conferidos));
        ++x.conferidos;
      }
    if (ef.queda)
      return falhar("transporte caiu com par honesto: " + ef.queda.texto());
    if (ef.responder)
      montar(l);
  }

  // Troca de transporte: entra no que o par abriu e ainda espera, ou abre um novo (o par
  // pode seguir no velho por um tempo, lendo e escrevendo nele).
  void conectar(int l) {
    auto &x = lados_[l];
    const auto &par = lados_[1 - l];
    if (x.p.Fim())
      return;
    x.p.Perder(momento().agora);
    const auto eu = static_cast<std::size_t>(l), ele = static_cast<std::size_t>(1 - l);
    if (par.atual >= 0 && par.atual != x.atual &&
        !enlaces_[static_cast<std::size_t>(par.atual)].retomado &&
        !enlaces_[static_cast<std::size_t>(par.atual)].morto) {
      x.atual = par.atual;
    } else {
      enlaces_.emplace_back();
      x.atual = static_cast<int>(enlaces_.size() - 1);
    }
    auto &e = enlaces_[static_cast<std::size_t>(x.atual)];
    e.entrou[eu] = true;
    e.aperto[eu] = x.p.Recebidos();
    if (!e.entrou[ele])
      return;
    e.retomado = true;
    for (std::size_t i : {eu, ele}) {
      Erro err = lados_[i].p.Retomar(e.aperto[1 - i], momento().agora);
      if (err.texto() == textoDessincronizados)
        return falhar("retomada recusada com par honesto (lado " + std::to_string(i) + ")");
    }
  }

  void derrubar(int l) {
    if (lados_[l].atual < 0)
      return;
    auto &e = enlaces_[static_cast<std::size_t>(lados_[l].atual)];
    e.morto = true;
    e.fila[0].clear();
    e.fila[1].clear();
  }

  void fechar(int l) {
    Lote aviso;
    if (lados_[l].p.Encerrar(errFluxoEncerrado(), &aviso))
      enviar(l, aviso);
  }

  // Depois do roteiro: com os dois vivos, um transporte são até tudo chegar; com um lado
  // acabado, o outro acaba também (pelo quadro de fim a caminho ou pela tolerância).
  void acomodar() {
    if (!lados_[0].p.Fim() && !lados_[1].p.Fim()) {
      // O lado 0 entra no transporte que o 1 abriu e ainda espera, ou abre um e o 1 entra.
      conectar(0);
      if (!enlaces_[static_cast<std::size_t>(lados_[0].atual)].retomado)
        conectar(1);
      if (!falha_.empty())
        return;
      for (int rodada = 0; rodada < 1000; ++rodada) {
        montar(0);
        montar(1);
        auto &e = enlaces_[static_cast<std::size_t>(lados_[0].atual)];
        if (e.fila[0].empty() && e.fila[1].empty())
          break;
        entregar(0, SIZE_MAX);
        entregar(1, SIZE_MAX);
      }
      for (int l : {0, 1})
        if (lados_[l].conferidos != lados_[1 - l].escritos)
          return falhar("lado " + std::to_string(l) + " recebeu " +
                        std::to_string(lados_[l].conferidos) + " de " +
                        std::to_string(lados_[1 - l].escritos));
      return;
    }
    for (int l : {0, 1}) {
      entregar(l, SIZE_MAX);
      if (!lados_[l].p.Fim()) {
        lados_[l].p.Perder(momento().agora);
        decorrido_ += tolerancia + 1s;
        if (lados_[l].p.Vigiar(momento().agora) != Vigilia::encerrou)
          return falhar("lado " + std::to_string(l) + " não acabou depois do par");
      }
    }
  }

  std::span<const std::uint8_t> r_;
  std::size_t pos_ = 0;
  Duracao decorrido_{};
  std::array<Lado, 2> lados_;
  std::deque<Enlace> enlaces_;
  std::string falha_;
};

} // namespace

std::string simularProtocolo(std::span<const std::uint8_t> roteiro) {
  return Simulacao(roteiro).rodar();
}

Bytes bytesDoLote(Lote &lote) {
  Coletor c;
  lote.escrever(c, Duracao{});
  lote.limpar();
  return std::move(c.bytes);
}

} // namespace tavrel::retomavel

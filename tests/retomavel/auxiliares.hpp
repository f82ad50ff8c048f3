// Peças dos testes do fluxo: um par cru (o teste faz o papel do outro lado, quadro a quadro),
// dados pseudoaleatórios verificáveis e leituras com prazo.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "retomavel/erros.hpp"
#include "retomavel/fluxo.hpp"
#include "retomavel/memoria.hpp"
#include "retomavel/quadro.hpp"

namespace tavrel::retomavel::teste {

using namespace std::chrono_literals;

// Tique e vigia curtos para os testes não dormirem segundos.
inline Tempos temposRapidos() {
  Tempos t;
  t.tique = 50ms;
  // Prazos de transporte folgados: sob os sanitizadores, numa máquina carregada, um
  // transporte são não pode cair por lentidão (quem testa os prazos os encurta).
  t.prazoEscrita = 10s;
  t.prazoLeitura = 10s;
  t.prazoAperto = 10s;
  t.prazoAviso = 500ms;
  t.vigia = 50ms;
  t.validadeLatencia = 300ms;
  return t;
}

// Espera a condição ficar verdadeira, olhando de tempos em tempos; false no limite.
template <class F> bool ate(F condicao, Duracao limite = 5s) {
  auto fim = Relogio::now() + limite;
  while (!condicao()) {
    if (Relogio::now() > fim)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline Bytes bytesDe(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline Bytes carga8(std::uint64_t v) {
  auto b = u64(v);
  return Bytes(b.begin(), b.end());
}

// Quadro de dados: deslocamento e bytes.
inline Bytes cargaDados(std::uint64_t off, const std::string &dados) {
  Bytes c;
  auto o = u64(off);
  c.insert(c.end(), o.begin(), o.end());
  c.insert(c.end(), dados.begin(), dados.end());
  return c;
}

// Gerador determinístico (splitmix64): cada lado gera e o outro confere a mesma sequência.
class Gerador {
public:
  explicit Gerador(std::uint64_t semente) : s_(semente) {}
  void preencher(std::span<std::uint8_t> destino) {
    for (auto &b : destino) {
      if (resto_ == 0) {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        atual_ = z ^ (z >> 31);
        resto_ = 8;
      }
      b = static_cast<std::uint8_t>(atual_);
      atual_ >>= 8;
      --resto_;
    }
  }
  std::uint64_t proximo() {
    std::array<std::uint8_t, 8> b;
    preencher(b);
    return lerU64(b);
  }

private:
  std::uint64_t s_, atual_ = 0;
  int resto_ = 0;
};

// O outro lado feito à mão: lê e escreve quadros crus na ponta b de um par em memória.
struct Cru {
  explicit Cru(std::size_t capacidade = std::size_t{256} << 10)
      : par(criarParMemoria(capacidade)) {}
  ParMemoria par;

  // Escreve o aperto com a contagem dada e roda Conectar do fluxo ao mesmo tempo, com o lado a
  // do par ou um transporte montado sobre ele.
  Erro conectar(Fluxo &f, std::uint64_t contagem, std::shared_ptr<Transporte> t = nullptr) {
    auto r = std::async(std::launch::async, [&] { return f.Conectar(t ? t : par.a); });
    EXPECT_FALSE(escreverQuadro(*par.b, quadroAperto, u64(contagem)));
    auto q = ler();
    EXPECT_TRUE(q.ok()) << q.erro().texto();
    if (q) {
      EXPECT_EQ(q->tipo, quadroAperto);
      apertoRecebido = lerU64(q->carga);
    }
    return r.get();
  }

  Erro escrever(std::uint8_t tipo, const Bytes &carga) {
    return escreverQuadro(*par.b, tipo, carga);
  }

  // Próximo quadro, com prazo para o teste nunca travar.
  Resultado<Quadro> ler(Duracao prazo = 2s) {
    par.b->PrazoLeitura(Relogio::now() + prazo);
    return lerQuadro(*par.b);
  }

  // Próximo quadro de um tipo dado, pulando os outros (confirmações e pings periódicos).
  Resultado<Quadro> lerTipo(std::uint8_t tipo, Duracao prazo = 2s) {
    auto ate = Relogio::now() + prazo;
    for (;;) {
      auto q = ler(ate - Relogio::now());
      if (!q || q->tipo == tipo)
        return q;
    }
  }

  // Lê quadros até os dados chegarem ao byte n (o que o par pode confirmar); false no prazo.
  bool receberAte(std::uint64_t n, Duracao prazo = 10s) {
    auto ate = Relogio::now() + prazo;
    while (recebidoAte < n) {
      auto q = lerTipo(quadroDados, ate - Relogio::now());
      if (!q)
        return false;
      recebidoAte = std::max(recebidoAte, lerU64(q->carga) + (q->carga.size() - 8));
    }
    return true;
  }

  // Todos os quadros que chegarem durante o tempo dado.
  std::vector<Quadro> lerDurante(Duracao tempo) {
    std::vector<Quadro> qs;
    auto ate = Relogio::now() + tempo;
    while (Relogio::now() < ate) {
      auto q = ler(ate - Relogio::now());
      if (!q)
        break;
      qs.push_back(std::move(*q));
    }
    return qs;
  }

  std::uint64_t apertoRecebido = 0;
  std::uint64_t recebidoAte = 0; // fim dos dados vistos por receberAte
};

// Lê exatamente n bytes de um fluxo.
inline std::string lerFluxo(Fluxo &f, std::size_t n) {
  std::string s(n, '\0');
  std::size_t lidos = 0;
  while (lidos < n) {
    auto r = f.Read(std::span(reinterpret_cast<std::uint8_t *>(s.data()) + lidos, n - lidos));
    if (!r) {
      ADD_FAILURE() << "Read falhou: " << r.erro().texto();
      break;
    }
    lidos += *r;
  }
  return s;
}

inline Erro escreverFluxo(Fluxo &f, const std::string &s) {
  auto r = f.Write(std::span(reinterpret_cast<const std::uint8_t *>(s.data()), s.size()));
  return r ? Erro{} : r.erro();
}

// Liga dois fluxos por um par em memória novo (os dois Conectar ao mesmo tempo).
inline ParMemoria ligar(Fluxo &a, Fluxo &b) {
  auto par = criarParMemoria();
  auto rb = std::async(std::launch::async, [&] { return b.Conectar(par.b); });
  Erro ea = a.Conectar(par.a);
  Erro eb = rb.get();
  EXPECT_FALSE(ea) << ea.texto();
  EXPECT_FALSE(eb) << eb.texto();
  return par;
}

} // namespace tavrel::retomavel::teste

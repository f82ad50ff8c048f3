// Regras do protocolo do fluxo, sem tarefas nem relógio: cada teste é uma família de regras e
// cada linha da tabela um caso.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "retomavel/erros.hpp"
#include "retomavel/protocolo.hpp"
#include "retomavel/simulacao.hpp"

namespace tavrel::retomavel {
namespace {

using namespace std::chrono_literals;

// Offset by an hour so that no instant used below equals a default-constructed Instante.
const Instante t0 = Instante{} + 1h;
constexpr Duracao tolerancia = 60s;
constexpr Duracao prazoLeitura = 6s;
// Relógio de parede qualquer: só as diferenças contam.
constexpr std::uint64_t parede0 = 1'700'000'000'000'000'000ull;

// Moves the monotonic instant and the wall clock by the same offset, so both stay consistent:
// em(10s) is t0 + 10s paired with parede0 + 10'000'000'000 ns. Deadlines are checked against the
// first and ping stamps against the second.
Momento em(Duracao d) {
  return {t0 + d, parede0 + static_cast<std::uint64_t>(
                                std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())};
}

// Splits a run of bytes into frames by repeatedly taking the one at the front, header included,
// and advancing by its full size. Payloads are copied, so the result outlives the bytes passed in.
std::vector<Quadro> quadrosDe(std::span<const std::uint8_t> b) {
  std::vector<Quadro> qs;
  while (!b.empty()) {
    auto q = quadroNoComeco(b);
    EXPECT_TRUE(q && !q->empty()) << "bytes que não formam quadros";
    // Malformed input has already failed the expectation above; leaving here keeps the loop from
    // dereferencing nothing or spinning on a frame of size zero.
    if (!q || q->empty())
      break;
    qs.push_back({(*q)[0], Bytes(q->begin() + tamCabecalho, q->end())});
    b = b.subspan(q->size());
  }
  return qs;
}

std::vector<Quadro> escrito(Lote &lote) { return quadrosDe(bytesDoLote(lote)); }

// Tudo que o protocolo tem para mandar agora.
std::vector<Quadro> montado(Protocolo &p) {
  // One batch is reused until Montar reports nothing more, so each round is copied into frames
  // before the next call. Draining has a side effect the tests rely on: the written bytes now
  // count as sent, and a second call returns nothing unless something new is owed.
  Lote lote;
  std::vector<Quadro> qs;
  while (p.Montar(lote))
    for (auto &q : escrito(lote))
      qs.push_back(std::move(q));
  return qs;
}

Bytes q8(std::uint8_t tipo, std::uint64_t v) { return montarQuadro(tipo, u64(v)); }

// A data payload is the 8-byte stream offset followed by the bytes, so dados(3, "de") carries 10
// bytes of payload and covers stream positions 3 to 5, end excluded.
Bytes dados(std::uint64_t off, const std::string &s) {
  auto o = u64(off);
  Bytes c(o.begin(), o.end());
  c.insert(c.end(), s.begin(), s.end());
  return montarQuadro(quadroDados, c);
}

Bytes juntar(std::initializer_list<Bytes> partes) {
  Bytes b;
  for (const auto &p : partes)
    b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Copies the delivered views into one string. It has to run before the next Receber, because the
// views are only valid until then.
std::string entregue(const Efeitos &e) {
  std::string s;
  for (auto d : e.entregar)
    s.append(d.begin(), d.end());
  return s;
}

// Returns void because the fatal ASSERT macros need it; a failure leaves only this helper, not the
// calling test. Byte i holds i modulo 256.
void escrever(Protocolo &p, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>(i);
  ASSERT_FALSE(p.Escrever(b));
}

// A protocol becomes connected through the same Retomar used after a drop; with nothing written
// yet, a peer count of 0 is the matching one.
Protocolo ligado() {
  Protocolo p(tolerancia, prazoLeitura, t0);
  EXPECT_FALSE(p.Retomar(0, t0));
  return p;
}

using Faixa = std::pair<std::uint64_t, std::uint64_t>;

// (início, fim) dos dados nos quadros de dados; (0, 0) sem dados.
Faixa faixa(const std::vector<Quadro> &qs) {
  // Left empty until the first data frame, since a resend may legitimately begin at any offset.
  // Each later frame must begin exactly where the previous one ended.
  std::optional<std::uint64_t> ini;
  std::uint64_t fim = 0;
  for (const auto &q : qs)
    if (q.tipo == quadroDados) {
      std::uint64_t off = lerU64(q.carga);
      EXPECT_TRUE(!ini || off == fim) << "dados fora de ordem";
      if (!ini)
        ini = off;
      // The 8 offset bytes are part of the payload but not of the stream, so they are taken off
      // the length.
      fim = off + q.carga.size() - 8;
    }
  return {ini.value_or(0), fim};
}

// A peer's count is resumable only between what it already confirmed and what was written, both
// ends included. With 1000 written and 400 confirmed, 400 and 1000 work, 399 points at bytes
// already dropped, and 1001 at bytes that never existed.
TEST(Protocolo, Retomada) {
  struct Caso {
    const char *nome;
    std::size_t escritos, confirmados;
    std::uint64_t contagemDoPar;
    bool retoma;
  };
  const Caso casos[] = {
      {"fluxos novos", 0, 0, 0, true},
      {"normal: reenvia do que falta ao par", 1000, 400, 600, true},
      {"exatamente na borda do descartado", 1000, 400, 400, true},
      {"par tem tudo: nada a reenviar", 1000, 400, 1000, true},
      {"par afirma mais do que foi escrito", 1000, 400, 1001, false},
      {"ponto já descartado", 1000, 400, 399, false},
      {"lado recriado: zero abaixo do confirmado", 1000, 400, 0, false},
  };
  for (const auto &c : casos) {
    SCOPED_TRACE(c.nome);
    auto p = ligado();
    escrever(p, c.escritos);
    EXPECT_EQ(faixa(montado(p)), Faixa(0, c.escritos));
    p.Receber(q8(quadroConfirma, c.confirmados), em(1s));
    EXPECT_EQ(p.Pendentes(), c.escritos - c.confirmados);
    // Only the call that actually takes the transport away returns true; repeating it changes
    // nothing.
    EXPECT_TRUE(p.Perder(t0 + 2s));
    EXPECT_FALSE(p.Perder(t0 + 2s));
    EXPECT_TRUE(montado(p).empty()) << "sem transporte nada sai";

    Erro e = p.Retomar(c.contagemDoPar, t0 + 3s);
    if (!c.retoma) {
      // A mismatch is final: the error becomes the end of the stream, pending bytes are released,
      // and a later Retomar gets the same error back.
      EXPECT_EQ(e.texto(), textoDessincronizados);
      EXPECT_EQ(p.Fim().texto(), textoDessincronizados);
      EXPECT_FALSE(p.Ligado());
      EXPECT_EQ(p.Pendentes(), 0u) << "o fim solta o pendente";
      EXPECT_EQ(p.Retomar(c.contagemDoPar, t0 + 4s).texto(), textoDessincronizados);
      continue;
    }
    ASSERT_FALSE(e) << e.texto();
    EXPECT_TRUE(p.Ligado());
    // The count given on resuming also acts as a confirmation. For 600 out of 1000, the pending
    // amount falls from 600 to 400 and sending restarts at offset 600.
    EXPECT_EQ(p.Pendentes(), c.escritos - c.contagemDoPar);
    EXPECT_EQ(faixa(montado(p)),
              c.contagemDoPar == c.escritos ? Faixa(0, 0) : Faixa(c.contagemDoPar, c.escritos));
  }
}

// Delivery follows the receive count. After "abc", a frame at offset 1 with "bcdef" overlaps by
// two bytes, so just "def" is new. A frame at offset 5 when 2 bytes have arrived leaves a gap and
// is discarded. None of these cases, nor malformed or unknown frames, brings the transport down.
TEST(Protocolo, DadosRecebidos) {
  struct Caso {
    const char *nome;
    Bytes chegou;
    std::string entregue;
  };
  const Caso casos[] = {
      {"em ordem", juntar({dados(0, "abc"), dados(3, "de")}), "abcde"},
      {"repetido inteiro", juntar({dados(0, "abc"), dados(0, "abc"), dados(3, "d")}), "abcd"},
      {"sobreposto em parte", juntar({dados(0, "abc"), dados(1, "bcdef")}), "abcdef"},
      {"além do recebido é descartado", juntar({dados(0, "ab"), dados(5, "zz")}), "ab"},
      {"carga curta e tipos sem uso ignorados",
       juntar({montarQuadro(quadroDados, Bytes(7)), montarQuadro(4, {}), montarQuadro(200, {}),
               q8(quadroAperto, 0), q8(quadroConfirma, 9) /* além do escrito */,
               montarQuadro(quadroPing, Bytes(7)), dados(0, "ok")}),
       "ok"},
  };
  for (const auto &c : casos) {
    SCOPED_TRACE(c.nome);
    auto p = ligado();
    const auto &e = p.Receber(c.chegou, em(1s));
    EXPECT_EQ(entregue(e), c.entregue);
    EXPECT_EQ(p.Recebidos(), c.entregue.size());
    EXPECT_FALSE(e.queda);
    EXPECT_FALSE(e.encerrou);
    EXPECT_TRUE(p.Ligado());
  }
}

// A mesma sequência de quadros em qualquer fragmentação entrega o mesmo, e o que é entregue
// vale até a próxima remessa (mesmo vindo de um quadro montado em pedaços).
TEST(Protocolo, FragmentacaoQualquer) {
  const Bytes seq = juntar({dados(0, std::string(300, 'a')), q8(quadroPing, 1), dados(300, "bcd"),
                            montarQuadro(quadroFim, Bytes{9, 9})});
  const std::string esperado = std::string(300, 'a') + "bcd";
  // Sizes 1, 2 and 4 split the 5-byte header, 5 makes the first piece exactly a header, 300 cuts
  // the first frame inside its payload, and the last size hands over the whole sequence at once.
  for (std::size_t pedaco : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{5},
                             std::size_t{7}, std::size_t{13}, std::size_t{300}, seq.size()}) {
    SCOPED_TRACE(pedaco);
    auto p = ligado();
    std::string junto;
    bool encerrou = false;
    for (std::size_t i = 0; i < seq.size(); i += pedaco) {
      // Cópia que some depois da chamada: o protocolo não pode guardar vistas dela.
      Bytes parte(seq.begin() + static_cast<std::ptrdiff_t>(i),
                  seq.begin() + static_cast<std::ptrdiff_t>(std::min(i + pedaco, seq.size())));
      const auto &e = p.Receber(parte, em(1s));
      // Tratado antes da próxima remessa, como o fluxo faz.
      junto += entregue(e);
      encerrou = encerrou || e.encerrou;
      // Overwriting the input after use would corrupt any partial frame that was kept as a view
      // instead of a copy, and the joined text would then differ.
      std::fill(parte.begin(), parte.end(), 0xEE);
    }
    EXPECT_EQ(junto, esperado);
    EXPECT_TRUE(encerrou);
    EXPECT_EQ(p.Fim().texto(), textoFluxoEncerrado);
  }
}

// The largest accepted payload is 32832 bytes. In pieces of 3, the oversized length is known only
// once the second piece completes the header, so the check must also cover a header assembled from
// fragments. The accepted case uses frame type 9, which is simply ignored.
TEST(Protocolo, QuadroGrandeDemaisDerrubaOTransporte) {
  struct Caso {
    const char *nome;
    std::uint32_t carga;
    std::size_t pedaco;
    bool cai;
  };
  const Caso casos[] = {
      {"32833 inteiro", 32833, 64, true},
      {"32833 com o cabeçalho partido", 32833, 3, true},
      {"32832 é aceito", 32832, 1000, false},
  };
  for (const auto &c : casos) {
    SCOPED_TRACE(c.nome);
    auto p = ligado();
    Bytes b = montarQuadro(9, Bytes(c.carga));
    bool caiu = false;
    // Feeding stops once the transport is gone; the last piece is shortened to whatever remains.
    for (std::size_t i = 0; i < b.size() && p.Ligado(); i += c.pedaco) {
      const auto &e = p.Receber(std::span(b).subspan(i, std::min(c.pedaco, b.size() - i)), em(1s));
      if (e.queda) {
        EXPECT_EQ(e.queda.texto(), textoQuadroGrande);
        caiu = true;
      }
    }
    EXPECT_EQ(caiu, c.cai);
    EXPECT_EQ(p.Ligado(), !c.cai);
    EXPECT_FALSE(p.Fim()) << "a queda do transporte não acaba o fluxo";
  }
}

// Receiving 32768 unconfirmed bytes asks for an immediate reply, while 32767 does not; in both
// cases the next batch carries the confirmation. A drop cancels the owed confirmation, because the
// handshake of the next transport already states the count.
TEST(Protocolo, ConfirmacoesAtravesDeQuedas) {
  struct Caso {
    const char *nome;
    std::size_t recebidos;
    bool cai; // o transporte cai antes de o escritor rodar, e outro é ligado
    bool responder;
    std::optional<std::uint64_t> confirma; // no próximo lote
  };
  const Caso casos[] = {
      {"pouco: confirma quando o escritor roda", 100, false, false, 100},
      {"no limite: pede resposta já", 32768, false, true, 32768},
      {"abaixo do limite", 32767, false, false, 32767},
      {"caiu antes: o aperto já disse a contagem", 100, true, false, std::nullopt},
      {"nada recebido: nada a confirmar", 0, false, false, std::nullopt},
  };
  for (const auto &c : casos) {
    SCOPED_TRACE(c.nome);
    auto p = ligado();
    std::string s(c.recebidos, 'x');
    Bytes chegou;
    // Input larger than one frame's data limit is cut into consecutive frames whose offsets
    // continue from each other.
    for (std::size_t i = 0; i < s.size(); i += maxDadosQuadro)
      chegou = juntar({chegou, dados(i, s.substr(i, maxDadosQuadro))});
    EXPECT_EQ(p.Receber(chegou, em(1s)).responder, c.responder);
    if (c.cai) {
      p.Perder(t0 + 2s);
      EXPECT_EQ(p.Recebidos(), c.recebidos) << "contagem do aperto";
      ASSERT_FALSE(p.Retomar(0, t0 + 3s));
    }
    std::optional<std::uint64_t> confirma;
    for (const auto &q : montado(p))
      if (q.tipo == quadroConfirma)
        confirma = lerU64(q.carga);
    EXPECT_EQ(confirma, c.confirma);
    EXPECT_TRUE(montado(p).empty()) << "confirmada uma vez só";
  }

  // Do lado de quem manda: confirmações valem através das quedas e só dentro do enviado.
  auto p = ligado();
  escrever(p, 1000);
  // Sends the bytes; without this the confirmation of 300 would go beyond what was sent and be
  // ignored, as the last block of this test shows.
  montado(p);
  p.Receber(q8(quadroConfirma, 300), em(1s));
  p.Perder(t0 + 2s);
  ASSERT_FALSE(p.Retomar(300, t0 + 3s));
  EXPECT_EQ(p.Pendentes(), 700u);
  // Confirmations are absolute positions: 200 is behind the 300 already confirmed and 1001 is past
  // the 1000 written, so 700 bytes stay pending.
  p.Receber(juntar({q8(quadroConfirma, 200), q8(quadroConfirma, 1001)}), em(4s));
  EXPECT_EQ(p.Pendentes(), 700u) << "abaixo do confirmado e além do escrito não valem";
  EXPECT_EQ(faixa(montado(p)), Faixa(300, 1000));

  // Escrito mas ainda não mandado: o par não pode confirmar, e o que sai depois não muda.
  auto q = ligado();
  escrever(q, 1000);
  q.Receber(q8(quadroConfirma, 500), em(1s));
  EXPECT_EQ(q.Pendentes(), 1000u) << "além do enviado não vale";
  EXPECT_EQ(faixa(montado(q)), Faixa(0, 1000));
}

// Ten bytes over the limit, confirming 5 still leaves 5 too many. Confirming 10, a total and not
// an increment, lands exactly on the limit, which is enough to signal release. It also shows that
// a single write may overshoot the limit.
TEST(Protocolo, PendenteAcimaDoLimiteLiberaNaConfirmacao) {
  auto p = ligado();
  escrever(p, Protocolo::limitePendente + 10);
  montado(p);
  EXPECT_FALSE(p.Receber(q8(quadroConfirma, 5), em(1s)).liberou) << "ainda acima do limite";
  EXPECT_TRUE(p.Receber(q8(quadroConfirma, 10), em(1s)).liberou);
  EXPECT_EQ(p.Pendentes(), Protocolo::limitePendente);
}

TEST(Protocolo, QuadroDeFim) {
  // Local: o aviso só sai com transporte; depois do fim nada entra nem sai.
  for (bool comTransporte : {true, false}) {
    SCOPED_TRACE(comTransporte ? "local, ligado" : "local, sem transporte");
    auto p = ligado();
    escrever(p, 10);
    if (!comTransporte)
      p.Perder(t0 + 1s);
    Lote aviso;
    // The first Encerrar decides the reason and returns true. The second returns false, leaves the
    // batch empty and does not replace the reason, even though it passes a different error.
    EXPECT_TRUE(p.Encerrar(errFluxoEncerrado(), &aviso));
    if (comTransporte) {
      auto qs = escrito(aviso);
      ASSERT_EQ(qs.size(), 1u);
      EXPECT_EQ(qs[0].tipo, quadroFim);
      EXPECT_TRUE(qs[0].carga.empty());
    } else {
      EXPECT_TRUE(aviso.vazio());
    }
    EXPECT_FALSE(p.Encerrar(errTempoDemais(), &aviso)) << "Close duas vezes: um aviso só";
    EXPECT_TRUE(aviso.vazio());
    EXPECT_TRUE(p.Fim().e(TipoErro::Encerrado));
    EXPECT_EQ(p.Escrever(Bytes{'x'}).texto(), textoFluxoEncerrado);
    EXPECT_EQ(p.Pendentes(), 0u);
    EXPECT_TRUE(montado(p).empty());
    EXPECT_TRUE(p.Receber(dados(0, "a"), em(2s)).entregar.empty());
  }

  // Do par: entrega o que veio antes do fim, e nada do que vem depois.
  auto p = ligado();
  // The end frame has a payload byte on purpose: it ends the stream all the same. The data behind
  // it in the same input is not counted either, so Recebidos stays at 3.
  const Bytes chegou =
      juntar({dados(0, "abc"), montarQuadro(quadroFim, Bytes{1}), dados(3, "zzz")});
  const auto &e = p.Receber(chegou, em(1s));
  EXPECT_EQ(entregue(e), "abc");
  EXPECT_TRUE(e.encerrou);
  EXPECT_FALSE(e.responder);
  EXPECT_TRUE(p.Fim().e(TipoErro::Encerrado));
  EXPECT_FALSE(p.Ligado());
  EXPECT_EQ(p.Recebidos(), 3u);
}

// Both deadlines are exclusive: exactly at the limit nothing happens, and one nanosecond later it
// does. Without a transport, tolerance runs from construction or from the drop, so a drop at 10 s
// expires after 70 s. With one, only silence matters: arrival at 5 s plus the 6 s read deadline
// gives 11 s.
TEST(Protocolo, ToleranciaEPrazoDeLeituraPeloAgora) {
  struct Caso {
    const char *nome;
    bool liga;
    std::optional<Duracao> perdeEm, chegaEm;
    Duracao vigiaEm;
    Vigilia esperado;
  };
  const Caso casos[] = {
      {"nunca ligado, no limite", false, {}, {}, 60s, Vigilia::nada},
      {"nunca ligado, passou", false, {}, {}, 60s + 1ns, Vigilia::encerrou},
      {"caiu aos 10 s, no limite", true, 10s, {}, 70s, Vigilia::nada},
      {"caiu aos 10 s, passou", true, 10s, {}, 70s + 1ns, Vigilia::encerrou},
      {"ligado calado, no prazo", true, {}, {}, 6s, Vigilia::nada},
      {"ligado calado, passou", true, {}, {}, 6s + 1ns, Vigilia::derrubar},
      {"chegou algo aos 5 s", true, {}, 5s, 11s, Vigilia::nada},
      {"ligado há muito, ouvindo", true, {}, 100s, 101s, Vigilia::nada},
  };
  for (const auto &c : casos) {
    SCOPED_TRACE(c.nome);
    Protocolo p(tolerancia, prazoLeitura, t0);
    if (c.liga) {
      ASSERT_FALSE(p.Retomar(0, t0));
    }
    // A confirmation of 0 changes no count, yet its arrival still restarts the read deadline.
    if (c.chegaEm)
      p.Receber(q8(quadroConfirma, 0), em(*c.chegaEm));
    if (c.perdeEm)
      p.Perder(t0 + *c.perdeEm);
    EXPECT_EQ(p.Vigiar(t0 + c.vigiaEm), c.esperado);
    switch (c.esperado) {
    case Vigilia::encerrou:
      EXPECT_EQ(p.Fim().texto(), textoTempoDemais);
      // The end is reported once; later checks return nada, however late.
      EXPECT_EQ(p.Vigiar(t0 + c.vigiaEm + 1h), Vigilia::nada);
      break;
    case Vigilia::derrubar:
      // Sem transporte desde a queda: a tolerância conta dali.
      EXPECT_FALSE(p.Ligado());
      EXPECT_EQ(p.Vigiar(t0 + c.vigiaEm + tolerancia), Vigilia::nada);
      EXPECT_EQ(p.Vigiar(t0 + c.vigiaEm + tolerancia + 1ns), Vigilia::encerrou);
      break;
    case Vigilia::nada:
      EXPECT_FALSE(p.Fim());
      break;
    }
  }
}

// At most 8 pings from one input are answered; a ninth is dropped without harming the transport.
// Pings whose payload is not 8 bytes get no answer.
TEST(Protocolo, PingsEPongs) {
  struct Ping {
    const char *nome;
    int pings;
    std::size_t carga;
    std::size_t pongs;
  };
  const Ping pings[] = {
      {"nenhum", 0, 8, 0},     {"um", 1, 8, 1},
      {"oito", 8, 8, 8},       {"nove: o nono fica sem resposta", 9, 8, 8},
      {"carga de 7", 1, 7, 0}, {"carga de 9", 1, 9, 0},
  };
  for (const auto &c : pings) {
    SCOPED_TRACE(c.nome);
    auto p = ligado();
    Bytes chegou;
    for (int i = 0; i < c.pings; ++i) {
      // Filling each payload with its index lets the check below tell the pongs apart and confirm
      // their order.
      Bytes carga(c.carga, static_cast<std::uint8_t>(i));
      chegou = juntar({chegou, montarQuadro(quadroPing, carga)});
    }
    EXPECT_EQ(p.Receber(chegou, em(1s)).responder, c.pongs > 0);
    auto qs = montado(p);
    ASSERT_EQ(qs.size(), c.pongs);
    for (std::size_t i = 0; i < qs.size(); ++i) {
      EXPECT_EQ(qs[i].tipo, quadroPong);
      EXPECT_EQ(qs[i].carga, Bytes(8, static_cast<std::uint8_t>(i))) << "em ordem de chegada";
    }
  }

  // Latency is the current wall clock minus the stamp in the pong, accepted only above zero and
  // below 60 s. Both limits are rejected, so a stamp from the same instant or exactly 60 s old
  // measures nothing.
  struct Pong {
    const char *nome;
    std::int64_t atrasNs; // quanto antes do agora o ping saiu
    std::size_t carga;
    std::optional<Duracao> mede;
  };
  const Pong pongs[] = {
      {"5 ms", 5'000'000, 8, 5ms},
      {"do mesmo instante", 0, 8, {}},
      {"do futuro", -1, 8, {}},
      {"60 s atrás", 60'000'000'000, 8, {}},
      {"quase 60 s", 59'999'999'999, 8, 59'999'999'999ns},
      {"carga de 7", 5'000'000, 7, {}},
  };
  for (const auto &c : pongs) {
    SCOPED_TRACE(c.nome);
    auto p = ligado();
    auto m = em(10s);
    // Unsigned arithmetic wraps, so an atrasNs of -1 yields a stamp one nanosecond after now.
    auto carga = u64(m.paredeNs - static_cast<std::uint64_t>(c.atrasNs));
    const auto &e = p.Receber(montarQuadro(quadroPong, std::span(carga).first(c.carga)), m);
    EXPECT_EQ(e.latencia, c.mede);
    EXPECT_EQ(p.Latencia(m.agora, 6s), c.mede.value_or(Duracao{}));
  }

  // Latência: vale por um tempo, e só com transporte.
  auto p = ligado();
  auto m = em(10s);
  p.Receber(montarQuadro(quadroPong, u64(m.paredeNs - 3'000'000)), m);
  // A measurement stays valid for the given age, limit included; one nanosecond later the result
  // is zero.
  EXPECT_EQ(p.Latencia(m.agora + 6s, 6s), 3ms);
  EXPECT_EQ(p.Latencia(m.agora + 6s + 1ns, 6s), Duracao{});
  // The measurement is just 1 s old here, so the zero that follows comes from losing the transport
  // and not from its age.
  p.Perder(m.agora + 1s);
  EXPECT_EQ(p.Latencia(m.agora + 1s, 6s), Duracao{});

  // Tique: confirmação e ping sempre; a confirmação conta como dita.
  auto q = ligado();
  q.Receber(dados(0, "abc"), em(1s));
  Lote lote;
  // The confirmation comes before the ping, whose payload is the wall clock at the tick. Since the
  // tick already stated the count of 3, the normal batch afterwards has nothing left to confirm.
  q.Tique(lote, em(2s));
  auto qs = escrito(lote);
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].tipo, quadroConfirma);
  EXPECT_EQ(lerU64(qs[0].carga), 3u);
  EXPECT_EQ(qs[1].tipo, quadroPing);
  EXPECT_EQ(lerU64(qs[1].carga), em(2s).paredeNs);
  EXPECT_TRUE(montado(q).empty());
  q.Perder(t0 + 3s);
  q.Tique(lote, em(4s));
  EXPECT_TRUE(lote.vazio()) << "sem transporte o tique não manda nada";
}

} // namespace
} // namespace tavrel::retomavel

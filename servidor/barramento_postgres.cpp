/*
 * Carries texts between processes through the correio table, with NOTIFY as the wake-up call.
 * enviar puts a text in a queue that the sending thread empties into the table; the listening
 * thread takes out the rows addressed to this instance and posts them to the executor, where the
 * receptor runs. The two threads use separate connections and refresh them on their own after a
 * drop. The queue has one mutex and the receptor another, so a sender doesn't wait for a delivery.
 */
#include "servidor/barramento_postgres.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/post.hpp>
#include <libpq-fe.h>
#include <poll.h>

#include "comum/fio.hpp"
#include "comum/hora.hpp"
#include "comum/log.hpp"

namespace tavrel::servidor {

namespace {

using namespace std::chrono_literals;
using Con = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Res = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Correio parado mais que isto é de uma instância que não vai mais buscá-lo.
constexpr auto Validade = std::chrono::seconds(60);

Con conectar(const std::string &endereco) {
  const char *chaves[] = {"connect_timeout", "dbname", nullptr};
  const char *valores[] = {"10", endereco.c_str(), nullptr};
  Con c(PQconnectdbParams(chaves, valores, 1), PQfinish);
  if (c && PQstatus(c.get()) != CONNECTION_OK)
    c.reset();
  return c;
}

// Parâmetros em texto, menos o corpo (bytea em binário: qualquer byte passa).
Res rodar(PGconn *c, const char *sql, const std::vector<std::string> &ps, int binario = -1,
          int formatoResultado = 0) {
  std::vector<const char *> v(ps.size());
  std::vector<int> tam(ps.size()), fmt(ps.size(), 0);
  for (std::size_t k = 0; k < ps.size(); ++k) {
    // libpq reads text parameters up to their terminating zero and ignores the length given; the
    // length counts for the binary one, so a body with zero bytes gets through whole.
    v[k] = ps[k].data();
    tam[k] = static_cast<int>(ps[k].size());
  }
  if (binario >= 0)
    fmt[binario] = 1;
  return Res(PQexecParams(c, sql, static_cast<int>(ps.size()), nullptr, v.data(), tam.data(),
                          fmt.data(), formatoResultado),
             PQclear);
}

bool ok(const Res &r) {
  // A null result, as when libpq runs out of memory, counts as a fatal error.
  auto s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

} // namespace

// Held by shared_ptr from the bus and from posted deliveries, so a delivery that runs after the
// bus is destroyed still finds a valid mutex and receptor.
struct BarramentoPostgres::Receptora {
  std::mutex mu;
  Receptor r;
};

BarramentoPostgres::BarramentoPostgres(std::string endereco, std::string instancia,
                                       boost::asio::any_io_executor executor)
    : endereco_(std::move(endereco)), instancia_(std::move(instancia)),
      executor_(std::move(executor)), receptora_(std::make_shared<Receptora>()) {}

Resultado<std::unique_ptr<BarramentoPostgres>>
BarramentoPostgres::abrir(const std::string &endereco, std::string instancia,
                          boost::asio::any_io_executor executor) {
  // A primeira conexão confere o endereço já aqui: depois disso as linhas só refazem.
  if (!conectar(endereco))
    return Erro("barramento: nao foi possivel conectar ao postgresql");
  std::unique_ptr<BarramentoPostgres> b(
      new BarramentoPostgres(endereco, std::move(instancia), std::move(executor)));
  b->envio_ = std::jthread(noFio([p = b.get()](std::stop_token s) { p->enviando(s); }));
  b->escuta_ = std::jthread(noFio([p = b.get()](std::stop_token s) { p->escutando(s); }));
  return b;
}

BarramentoPostgres::~BarramentoPostgres() {
  // O envio entrega o que já está na fila (o "parou" de uma parada vem por último) e sai.
  envio_.request_stop();
  temCarta_.notify_all();
  // Assigning an empty jthread stops and joins the old one. Sending is joined first, while the
  // listening thread still runs, and both are gone before the members they use are destroyed.
  envio_ = {};
  escuta_ = {};
}

void BarramentoPostgres::enviar(const std::string &para, std::string texto) {
  {
    std::lock_guard l(mu_);
    fila_.emplace_back(para, std::move(texto));
  }
  temCarta_.notify_one();
}

void BarramentoPostgres::receber(Receptor r) {
  std::lock_guard l(receptora_->mu);
  receptora_->r = std::move(r);
}

void BarramentoPostgres::enviando(std::stop_token parar) {
  Con con(nullptr, PQfinish);
  for (;;) {
    std::pair<std::string, std::string> carta;
    {
      std::unique_lock l(mu_);
      // With a stop requested, wait returns at once but the queue may still hold letters. The test
      // below looks at the queue and not at the token, so the thread leaves only once it is empty.
      temCarta_.wait(l, parar, [&] { return !fila_.empty(); });
      if (fila_.empty())
        return;
      carta = std::move(fila_.front());
      fila_.pop_front();
    }
    // Vazio: uma carta para cada outra instância viva. A notificação sai no COMMIT do comando.
    static const char *Sql =
        "WITH c AS (INSERT INTO correio(de, para, corpo, criado) "
        "SELECT $1::text, id, $3::bytea, $4::bigint FROM instancias "
        "WHERE $2::text = '' AND id <> $1::text "
        "UNION ALL SELECT $1::text, $2::text, $3::bytea, $4::bigint WHERE $2::text <> '') "
        "SELECT pg_notify('tavrel_correio', $2::text)";
    bool foi = false;
    // A failed connection also uses up one of the three tries. With a server that refuses at once,
    // a letter is given up after about 1.5 s (3 × 500 ms), and the next one in the queue gets its
    // own three.
    for (int vez = 0; vez < 3 && !foi; ++vez) {
      if (!con || PQstatus(con.get()) != CONNECTION_OK) {
        con = conectar(endereco_);
        if (!con) {
          std::this_thread::sleep_for(500ms);
          continue;
        }
      }
      // Index 2 is $3, the body, sent as binary. PostgreSQL runs the INSERT in the WITH clause
      // even though the outer SELECT doesn't read from it, so storing the letter and notifying are
      // one transaction.
      Res r = rodar(con.get(), Sql,
                    {instancia_, carta.first, carta.second, std::to_string(agoraNs())}, 2);
      foi = ok(r);
      if (!foi && r)
        logf("barramento: {}", PQresultErrorMessage(r.get()));
    }
    if (!foi)
      logf("barramento: carta para '{}' perdida (banco fora do ar)", carta.first);
  }
}

void BarramentoPostgres::escutando(std::stop_token parar) {
  Con con(nullptr, PQfinish);
  auto varrida = std::chrono::steady_clock::time_point{};
  // Starts at the clock's epoch, so the first cleanup doesn't wait for ten seconds of listening.
  auto limpeza = std::chrono::steady_clock::time_point{};
  while (!parar.stop_requested()) {
    if (!con || PQstatus(con.get()) != CONNECTION_OK) {
      con = conectar(endereco_);
      if (!con || !ok(Res(PQexec(con.get(), "LISTEN tavrel_correio"), PQclear))) {
        con.reset();
        std::this_thread::sleep_for(500ms);
        continue;
      }
      varrida = {}; // o que chegou sem ninguém escutando é buscado já
    }
    // The 200 ms limit bounds how long this wait can hold back a stop request, and also gives the
    // timed sweep below its chance when no notice comes.
    pollfd p{PQsocket(con.get()), POLLIN, 0};
    ::poll(&p, 1, 200);
    if (!PQconsumeInput(con.get()))
      continue; // caiu: refaz na volta
    bool acordou = false;
    // Takes out the whole batch of notices before touching the table, so several letters cost one
    // sweep. Notices for other instances arrive here too, as the channel is shared; the payload
    // tells them apart, and an empty one is for everyone.
    while (PGnotify *n = PQnotifies(con.get())) {
      const std::string_view para = n->extra ? n->extra : "";
      acordou |= para.empty() || para == instancia_;
      PQfreemem(n);
    }
    const auto agora = std::chrono::steady_clock::now();
    // Sem aviso também se busca, de tempos em tempos: um aviso perdido numa queda não prende
    // a carta.
    if (!acordou && agora - varrida < 1s)
      continue;
    varrida = agora;
    // DELETE with RETURNING fetches and removes the letters in one statement, so a later sweep
    // won't find them again. The final 1 asks for binary results, which the id decoding below
    // depends on.
    Res r = rodar(con.get(), "DELETE FROM correio WHERE para = $1::text RETURNING id, de, corpo",
                  {instancia_}, -1, 1);
    if (!ok(r))
      continue;
    struct Carta {
      std::int64_t id;
      std::string de, corpo;
    };
    std::vector<Carta> cartas;
    for (int k = 0; k < PQntuples(r.get()); ++k) {
      // A binary bigint comes as eight bytes, highest first. Bytes ending in 01 2C give 1, then 1
      // << 8 | 44 = 300. The loop reads exactly eight, so the id column must stay a bigint.
      std::uint64_t id = 0;
      const auto *b = reinterpret_cast<const unsigned char *>(PQgetvalue(r.get(), k, 0));
      for (int i = 0; i < 8; ++i)
        id = id << 8 | b[i];
      cartas.push_back({static_cast<std::int64_t>(id),
                        std::string(PQgetvalue(r.get(), k, 1), PQgetlength(r.get(), k, 1)),
                        std::string(PQgetvalue(r.get(), k, 2), PQgetlength(r.get(), k, 2))});
    }
    // RETURNING não tem ordem: a de cada remetente é a dos ids.
    std::sort(cartas.begin(), cartas.end(), [](auto &a, auto &b) { return a.id < b.id; });
    for (auto &c : cartas)
      boost::asio::post(
          executor_, [rc = receptora_, de = std::move(c.de), corpo = std::move(c.corpo)]() mutable {
            Receptor r;
            {
              std::lock_guard l(rc->mu);
              // The receptor is copied under the lock and called outside it, so it may itself call
              // receber without a deadlock.
              r = rc->r;
            }
            if (r)
              r(de, std::move(corpo));
          });
    // Reached only after a successful sweep, and at most about every ten seconds. It removes
    // letters for any recipient created more than 60 s ago; the comparison uses the time stamped
    // by the sender, so the instances' clocks need to agree roughly.
    if (agora - limpeza > 10s) {
      limpeza = agora;
      const auto velho = agoraNs() - std::chrono::nanoseconds(Validade).count();
      rodar(con.get(), "DELETE FROM correio WHERE criado < $1::bigint", {std::to_string(velho)});
    }
  }
}

} // namespace tavrel::servidor

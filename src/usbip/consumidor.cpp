#include "usbip/consumidor.hpp"

#include <atomic>
#include <memory>

#include "comum/sincronia.hpp"

namespace tavrel::usbip {

namespace {

Conexao::Direto direto(Consumidor &c, std::function<void()> aoRecusar) {
  return [&c, aoRecusar = std::move(aoRecusar)](std::span<const std::uint8_t> b) -> std::size_t {
    if (c.consumir(b))
      return b.size();
    if (aoRecusar)
      aoRecusar();
    return 0;
  };
}

} // namespace

Erro servirLendo(Conexao &conn, Leitor &r, Consumidor &c) {
  // Os bytes recusados pela entrega direta ficam para Read: acordam esta tarefa, que vê a recusa.
  conn.EntregarDireto(direto(c, nullptr),
                      [&c](const Conexao::Escrita &semEspera) { c.fimDaRemessa(semEspera); });
  Erro leitura = erroFim();
  for (;;) {
    auto b = r.lerAlgum();
    if (!b) {
      leitura = b.erro();
      break;
    }
    if (!c.consumir(*b))
      break;
  }
  conn.EntregarDireto(nullptr, nullptr);
  // Sem prazo de propósito: c só termina depois de responder a tudo o que iniciou.
  Erro resultado;
  Sinal acabou; // quem espera destrói tudo isto ao acordar, e o sinal aguenta
  c.terminar(std::move(leitura), [&](Erro e) {
    resultado = std::move(e);
    acabou.disparar();
  });
  acabou.esperar(Duracao::max());
  return resultado;
}

bool servirEntregue(Conexao &conn, Agenda &agenda, Consumidor &c, std::function<void(Erro)> aoFim) {
  struct Estado {
    Conexao &conn;
    Agenda &agenda;
    Consumidor &c;
    std::function<void(Erro)> aoFim;
    std::atomic<bool> terminou{false};
  };
  auto e = std::shared_ptr<Estado>(new Estado{conn, agenda, c, std::move(aoFim)});
  // De qualquer tarefa, uma vez: na agenda, fora de toda remessa, desliga a entrega e termina.
  auto terminar = [e](Erro leitura) {
    if (e->terminou.exchange(true))
      return;
    e->agenda.postar([e, leitura = std::move(leitura)]() mutable {
      e->conn.EntregarDireto(nullptr, nullptr);
      e->c.terminar(std::move(leitura), std::move(e->aoFim));
    });
  };
  if (!conn.EntregarDireto(direto(c, [terminar] { terminar(erroFim()); }),
                           [&c](const Conexao::Escrita &semEspera) { c.fimDaRemessa(semEspera); }))
    return false;
  if (!conn.AoEncerrar([terminar](Erro fim) { terminar(std::move(fim)); })) {
    conn.EntregarDireto(nullptr, nullptr);
    return false;
  }
  return true;
}

} // namespace tavrel::usbip

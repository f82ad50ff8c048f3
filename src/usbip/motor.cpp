#include "usbip/motor.hpp"

#include <algorithm>

#include "comum/log.hpp"

namespace tavrel::usbip {

std::string hex(std::span<const std::uint8_t> b) {
  static const char *digitos = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (std::uint8_t x : b) {
    s.push_back(digitos[x >> 4]);
    s.push_back(digitos[x & 15]);
  }
  return s;
}

std::string hexCurto(std::span<const std::uint8_t> b, std::size_t n) {
  if (b.size() > n)
    return hex(b.first(n)) + "…";
  return hex(b);
}

Sessao::Sessao(Conexao &conn, Agenda &agenda, Aparelho &ap, TabelaEndpoints eps, Registro *reg,
               std::uint16_t vid, Conexao::Escrita escrita)
    : conn_(conn), agenda_(agenda), ap_(ap), eps_(std::move(eps)), reg_(reg), vid_(vid),
      escrita_(std::move(escrita)) {
  if (!escrita_)
    escrita_ = [&conn](std::span<const std::uint8_t> b) { return conn.Write(b); };
}

Sessao::~Sessao() = default;

void Sessao::anotarLinha(const std::string &linha) {
  if (reg_)
    reg_->anotar(linha);
  if (depurar())
    logf("{}", linha);
}

void Sessao::devida() {
  std::lock_guard trava(muVivas_);
  ++vivas_;
}

void Sessao::responder(Saida s) {
  devida();
  entregar(std::move(s));
}

void Sessao::entregar(Saida s) {
  // Na remessa que roda na agenda, a conclusão que veio na hora (ou a resposta imediata) fica
  // para o depois dela, que a monta e escreve fora da trava do fluxo: sem salto nenhum. Com
  // outra a caminho, vai atrás dela.
  if (naAgenda() && remessa_ && aCaminho_.load() == 0)
    return prontas_.push_back(std::move(s));
  aCaminho_.fetch_add(1);
  agenda_.postar([this, s = std::move(s)]() mutable {
    montarProntas();
    montar(s);
    s.e.reset(); // a transferência não passa do fim da sessão
    // A última a caminho escreve o que ficou pronto junto; um lote grande sai antes.
    if (aCaminho_.fetch_sub(1) == 1 || lote_.size() >= MaiorLote)
      despejar(escrita_);
  });
}

void Sessao::montarProntas() {
  for (auto &s : prontas_)
    montar(s);
  prontas_.clear();
}

void Sessao::montar(const Saida &s) {
  if (s.e)
    concluir(s.e, lote_);
  else if (s.unlink)
    anexar(lote_, {.Tipo = RetUnlink, .Seq = s.seq, .Status = s.status});
  else if (!s.marca)
    anexar(lote_, {.Tipo = RetSubmit, .Seq = s.seq, .Pacotes = s.pacotes, .Status = s.status});
  ++noLote_;
}

void Sessao::despejar(const Conexao::Escrita &escrita) {
  if (noLote_ == 0)
    return;
  // As respostas prontas juntas saem numa escrita (uma mensagem no túnel, não uma por URB), de
  // MaiorLote no máximo; nada espera por mais. Falhas de escrita são ignoradas: quem lê os
  // comandos descobre o fim do fluxo.
  std::span<const std::uint8_t> resto(lote_);
  while (!resto.empty()) {
    auto pedaco = resto.first(std::min(resto.size(), MaiorLote));
    (void)escrita(pedaco);
    resto = resto.subspan(pedaco.size());
  }
  lote_.clear();
  if (lote_.capacity() > 4 * MaiorLote)
    std::vector<std::uint8_t>().swap(lote_); // uma resposta rara de MiB não fica presa
  std::size_t soltas = std::exchange(noLote_, 0);
  // Avisa ainda sob a trava, e nada depois: com zero, a sessão pode terminar em seguida.
  std::lock_guard trava(muVivas_);
  vivas_ -= soltas;
  if (vivas_ == 0)
    cvVivas_.notify_all();
}

Erro Sessao::laco(Leitor &r) {
  // Quem lê os comandos nunca espera pelo aparelho nem por uma escrita: as respostas saem na
  // agenda, na ordem em que as conclusões acontecem.
  Erro resultado = lerComandos(r);
  // Desligada a entrega, o que uma remessa tenha deixado pronto sai com esta marca.
  responder({.marca = true});
  {
    // Cancelar só pede, não espera: pode ser chamado sob mu_.
    std::lock_guard trava(mu_);
    for (auto &[seq, e] : pendentes_)
      e->p->Cancelar();
  }
  // Sem prazo de propósito: a sessão só termina depois de responder a cada transferência
  // iniciada, e o cancelamento acima faz o aparelho concluir todas.
  std::unique_lock trava(muVivas_);
  cvVivas_.wait(trava, [&] { return vivas_ == 0; });
  return resultado;
}

Erro Sessao::lerComandos(Leitor &r) {
  Analisador a;
  Erro falha;
  // As duas vias nunca correm juntas (a conexão garante); a trava deixa isso explícito.
  std::mutex mu;
  auto consumir = [&](std::span<const std::uint8_t> b) {
    std::lock_guard trava(mu);
    if (!falha)
      falha = a.consumir(b, [this](Comando &c) { return tratar(c); });
    return !falha;
  };
  // Onde a conexão entrega direto, os comandos são tratados na tarefa que os recebeu. Se ela
  // é o fio da agenda, o que ficou pronto com eles sai no fim da remessa, pela escrita dela e
  // fora da trava da conexão: sem troca de tarefa na URB que o aparelho conclui na hora. Um
  // comando inválido recusa a entrega, e os bytes recusados acordam esta tarefa, que encerra.
  conn_.EntregarDireto(
      [&](std::span<const std::uint8_t> b) -> std::size_t {
        if (naAgenda())
          remessa_ = true;
        return consumir(b) ? b.size() : 0;
      },
      [this](const Conexao::Escrita &semEspera) {
        if (!naAgenda())
          return;
        remessa_ = false;
        montarProntas();
        despejar(semEspera);
      });
  Erro fim;
  for (;;) {
    auto b = r.lerAlgum();
    if (!b) {
      fim = b.erro();
      break;
    }
    if (!consumir(*b))
      break;
  }
  conn_.EntregarDireto(nullptr, nullptr);
  std::lock_guard trava(mu);
  if (falha)
    return falha;
  if (fim.e(TipoErro::Fim))
    fim = a.fim();
  return fim.e(TipoErro::Fim) ? Erro{} : fim;
}

Erro Sessao::tratar(Comando &c) {
  if (c.Tipo == CmdSubmit)
    submeter(c);
  else if (c.Tipo == CmdUnlink)
    desfazer(c);
  else
    return Erro(fmt::format("comando USB/IP desconhecido {}", c.Tipo));
  return {};
}

void Sessao::submeter(Comando &c) {
  std::uint8_t ep = c.Endpoint & 0x0F;
  bool in = c.Direcao == 1;
  if (ep != 0) {
    std::uint8_t endereco = static_cast<std::uint8_t>(ep | (in ? 0x80 : 0));
    auto it = eps_.find(endereco);
    TipoTransferencia tipo = it == eps_.end() ? TipoTransferencia::Bulk : it->second;
    if (tipo == TipoTransferencia::Isocronico) {
      anotar("ISO  seq={} ep={:02x} RECUSADO (isocronico nao suportado)", c.Seq, endereco);
      return responder({.seq = c.Seq, .status = StatusEPROTO, .pacotes = 0});
    }
    return iniciar(c, tipo, endereco, in, c.Dados,
                   static_cast<std::size_t>(std::max<std::int32_t>(c.Tamanho, 0)));
  }
  if (controleLocal(c))
    return;
  std::size_t wLength = le16(c.Setup.data() + 6);
  std::size_t n = std::min<std::size_t>(std::max<std::int32_t>(c.Tamanho, 0), wLength);
  std::vector<std::uint8_t> buffer(8 + n);
  std::copy(c.Setup.begin(), c.Setup.end(), buffer.begin());
  if (!in) {
    std::size_t k = std::min(c.Dados.size(), n);
    std::copy_n(c.Dados.begin(), k, buffer.begin() + 8);
  }
  iniciar(c, TipoTransferencia::Controle, 0, in, buffer, 8 + n);
}

bool Sessao::controleLocal(const Comando &c) {
  std::uint8_t tipoPedido = c.Setup[0], pedido = c.Setup[1];
  std::uint16_t wValue = le16(c.Setup.data() + 2), wIndex = le16(c.Setup.data() + 4);
  if (tipoPedido == 0x00 && pedido == 0x09) {
    anotar("LOCAL seq={} SET_CONFIGURATION {} (respondido ok sem enviar)", c.Seq, wValue);
    responder({.seq = c.Seq, .status = StatusOk});
    return true;
  }
  if (tipoPedido == 0x01 && pedido == 0x0B) {
    aParte(c.Seq, [this, seq = c.Seq, wIndex, wValue] {
      if (Erro e = ap_.SetAltsetting(wIndex, wValue)) {
        logf("usbip: SetAltsetting({},{}): {}", wIndex, wValue, e.texto());
        anotar("LOCAL seq={} SET_INTERFACE if={} alt={} ERRO {}", seq, wIndex, wValue, e.texto());
        return StatusEPIPE;
      }
      anotar("LOCAL seq={} SET_INTERFACE if={} alt={} ok", seq, wIndex, wValue);
      return StatusOk;
    });
    return true;
  }
  if (tipoPedido == 0x02 && pedido == 0x01 && wValue == 0) {
    std::uint8_t endereco = static_cast<std::uint8_t>(wIndex & 0xFF);
    aParte(c.Seq, [this, seq = c.Seq, endereco] {
      if (Erro e = ap_.ResetPipe(endereco)) {
        logf("usbip: ResetPipe({:02x}): {}", endereco, e.texto());
        anotar("LOCAL seq={} CLEAR_HALT ep={:02x} ERRO {}", seq, endereco, e.texto());
        return StatusEPIPE;
      }
      anotar("LOCAL seq={} CLEAR_HALT ep={:02x} ok", seq, endereco);
      return StatusOk;
    });
    return true;
  }
  return false;
}

void Sessao::aParte(std::uint32_t seq, std::function<std::int32_t()> chamada) {
  devida();
  aParte_.adicionar(
      [this, seq, chamada = std::move(chamada)] { entregar({.seq = seq, .status = chamada()}); });
}

void Sessao::iniciar(const Comando &c, TipoTransferencia tipo, std::uint8_t endereco, bool in,
                     std::span<const std::uint8_t> buffer, std::size_t tamanho) {
  auto inicio = std::chrono::steady_clock::now();
  if (anotando()) {
    std::string dados;
    if (tipo == TipoTransferencia::Controle || !in)
      dados = " dados=" + hexCurto(buffer, 48);
    anotar("SUB  seq={} ep={:02x} tipo={} in={} tam={}{}", c.Seq, endereco, static_cast<int>(tipo),
           in, tamanho, dados);
  }
  std::size_t emVoo;
  {
    std::lock_guard trava(mu_);
    emVoo = emVoo_;
  }
  if (emVoo >= MaximoEmAndamento) {
    logf("usbip: transferencias demais em andamento (ep {:02x})", endereco);
    anotar("LOTADO seq={} ep={:02x}", c.Seq, endereco);
    return responder({.seq = c.Seq, .status = StatusEPROTO});
  }
  auto p = ap_.Enviar(tipo, endereco, in, buffer, tamanho);
  if (!p) {
    logf("usbip: transferencia recusada (ep {:02x}): {}", endereco, p.erro().texto());
    anotar("ERRO seq={} ep={:02x} Enviar: {}", c.Seq, endereco, p.erro().texto());
    return responder({.seq = c.Seq, .status = StatusESHUTDOWN});
  }
  auto e = std::make_shared<EmAndamento>();
  e->p = *p;
  e->seq = c.Seq;
  e->endereco = endereco;
  e->in = in;
  e->tipo = tipo;
  e->inicio = inicio;
  {
    std::lock_guard trava(mu_);
    pendentes_.emplace(c.Seq, e);
    ++emVoo_;
  }
  devida();
  // A conclusão cruza de fio uma vez só: do aparelho para a agenda.
  std::weak_ptr<EmAndamento> fraco = e;
  e->p->AoConcluir([this, fraco] {
    if (auto pronta = fraco.lock())
      entregar({.e = std::move(pronta)});
  });
}

void Sessao::concluir(const std::shared_ptr<EmAndamento> &e, std::vector<std::uint8_t> &saida) {
  Conclusao r = e->p->Esperar();
  bool unlink;
  std::uint32_t seqUnlnk;
  {
    std::lock_guard trava(mu_);
    auto [ini, fim] = pendentes_.equal_range(e->seq);
    for (auto it = ini; it != fim; ++it) {
      if (it->second == e) {
        pendentes_.erase(it);
        break;
      }
    }
    --emVoo_;
    unlink = e->unlink;
    seqUnlnk = e->seqUnlnk;
  }
  std::int32_t fio = statusLinux(r.status);
  if (reg_)
    reg_->transferencia(e->endereco, r.status);
  std::span<const std::uint8_t> dados;
  if (e->in) {
    if (e->tipo != TipoTransferencia::Controle) {
      dados = recortar(r.dados, static_cast<std::int64_t>(r.n));
    } else if (r.dados.size() >= 8) {
      dados = recortar(std::span(r.dados).subspan(8), static_cast<std::int64_t>(r.n));
    }
  }
  if (reg_ && e->in && e->tipo != TipoTransferencia::Controle && r.status == usbdk::UsbdSucesso)
    reg_->firmware(vid_, dados);
  bool cancelado = fio == StatusECONNRESET && unlink;
  if (anotando()) {
    auto dur =
        std::chrono::round<std::chrono::microseconds>(std::chrono::steady_clock::now() - e->inicio);
    std::string extra = e->in ? " dados=" + hexCurto(dados, 64) : "";
    anotar("RET  seq={} ep={:02x} n={} st={:08x} cancelado={} ({}){}", e->seq, e->endereco, r.n,
           r.status, cancelado, duracaoCompacta(dur), extra);
  }
  if (cancelado)
    return anexar(saida, {.Tipo = RetUnlink, .Seq = seqUnlnk, .Status = StatusECONNRESET});
  // OUT: actual_length é o que o aparelho aceitou, sem dados depois.
  std::uint32_t real = static_cast<std::uint32_t>(e->in ? dados.size() : r.n);
  anexar(saida,
         {.Tipo = RetSubmit, .Seq = e->seq, .Pacotes = PacotesNenhum, .Status = fio, .Real = real},
         dados);
  if (unlink)
    anexar(saida, {.Tipo = RetUnlink, .Seq = seqUnlnk, .Status = StatusOk});
}

void Sessao::desfazer(const Comando &c) {
  anotar("UNL  seq={} alvo={}", c.Seq, c.SeqAlvo);
  std::shared_ptr<Pendente> alvo;
  {
    std::lock_guard trava(mu_);
    auto [ini, fim] = pendentes_.equal_range(c.SeqAlvo);
    for (auto it = ini; it != fim && !alvo; ++it) {
      if (!it->second->unlink) {
        it->second->unlink = true;
        it->second->seqUnlnk = c.Seq;
        alvo = it->second->p;
      }
    }
  }
  if (alvo) {
    alvo->Cancelar();
    return;
  }
  responder({.unlink = true, .seq = c.Seq, .status = StatusOk});
}

} // namespace tavrel::usbip

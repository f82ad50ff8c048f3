#include "usbip/motor.hpp"

#include <algorithm>

#include "comum/log.hpp"
#include "comum/texto.hpp"

namespace tavrel::usbip {

std::string hexCurto(std::span<const std::uint8_t> b, std::size_t n) {
  if (b.size() > n)
    return paraHex(b.first(n)) + "…";
  return paraHex(b);
}

Sessao::Sessao(Conexao &conn, Agenda &agenda, Aparelho &ap, TabelaEndpoints eps, Registro *reg,
               std::uint16_t vid, Conexao::Escrita escrita)
    : agenda_(agenda), ap_(ap), eps_(std::move(eps)), reg_(reg), vid_(vid),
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

void Sessao::devida() { vivas_.fetch_add(1); }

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
  else if (!s.bytes.empty())
    lote_.insert(lote_.end(), s.bytes.begin(), s.bytes.end());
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
  if (vivas_.fetch_sub(soltas) != soltas || !terminando_)
    return;
  // Terminada e sem nada devido: nada mais volta aqui (consumir recusa, e as conclusões e as
  // chamadas à parte já foram contadas).
  auto aoFim = std::move(aoFim_);
  aoFim(std::move(resultado_));
}

bool Sessao::consumir(std::span<const std::uint8_t> b) {
  // Onde a conexão entrega direto, os comandos são tratados na tarefa que os recebeu. Se ela
  // é o fio da agenda, o que ficou pronto com eles sai no fim da remessa, pela escrita dela e
  // fora da trava da conexão: sem troca de tarefa na URB que o aparelho conclui na hora.
  if (naAgenda())
    remessa_ = true;
  std::lock_guard trava(muConsumo_);
  if (falha_ || terminado_)
    return false;
  falha_ = analisador_.consumir(b, [this](Comando &c) { return tratar(c); });
  return !falha_;
}

void Sessao::fimDaRemessa(const Conexao::Escrita &semEspera) {
  if (!naAgenda())
    return;
  remessa_ = false;
  montarProntas();
  despejar(semEspera);
}

void Sessao::terminar(Erro leitura, std::function<void(Erro)> aoFim) {
  Erro resultado;
  {
    std::lock_guard trava(muConsumo_);
    terminado_ = true;
    resultado = falha_ ? falha_ : leitura.e(TipoErro::Fim) ? analisador_.fim() : leitura;
  }
  if (resultado.e(TipoErro::Fim))
    resultado = {};
  agenda_.postar([this, resultado = std::move(resultado), aoFim = std::move(aoFim)]() mutable {
    resultado_ = std::move(resultado);
    aoFim_ = std::move(aoFim);
    terminando_ = true;
    // Sem entrega, a remessa acabou: o que ela deixou pronto sai com a marca, e daqui em diante
    // toda resposta passa pela agenda.
    remessa_ = false;
    {
      // Cancelar só pede, não espera: pode ser chamado sob mu_.
      std::lock_guard trava(mu_);
      for (auto &[seq, e] : pendentes_)
        e->p->Cancelar();
    }
    // Sem prazo de propósito: a sessão só termina depois de responder a cada transferência
    // iniciada, e o cancelamento acima faz o aparelho concluir todas. A marca garante um
    // despejo depois de terminando_.
    responder({.marca = true});
  });
}

void Sessao::responderBytes(std::vector<std::uint8_t> b) { responder({.bytes = std::move(b)}); }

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

#include "servidor/roteador.hpp"

#include <charconv>
#include <set>
#include <vector>

#include "comum/hora.hpp"
#include "comum/log.hpp"

namespace tavrel::servidor {

// Os textos entre instâncias: uma linha de cabeçalho ("tipo campo campo…", campos sem espaços)
// e, depois do fim de linha, o corpo como veio (a mensagem do agente, de qualquer tamanho).
//   ola N CONTA PORCODIGO ENDERECO + "ola"   repassadora → lar: sessão N nova
//   msg N + texto | saiu N                   repassadora → lar
//   enviar N + texto | fechar N CODIGO + motivo  lar → repassadora
//   tunel SESSAO CANAL | mudou SESSAO        qualquer uma → lar
//   fim SESSAO | parou                       a todas
namespace {

std::vector<std::string_view> campos(std::string_view cab) {
  std::vector<std::string_view> r;
  while (true) {
    auto e = cab.find(' ');
    r.push_back(cab.substr(0, e));
    if (e == std::string_view::npos)
      return r;
    cab.remove_prefix(e + 1);
  }
}

template <class T> std::optional<T> numero(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return std::nullopt;
  return v;
}

} // namespace

// O canal, no lar, de uma sessão que está ligada a outra instância.
class Roteador::CanalRemoto final : public Canal {
public:
  CanalRemoto(Roteador &r, std::string instancia, std::uint64_t numero)
      : r_(r), instancia_(std::move(instancia)), numero_(std::to_string(numero)) {}
  void enviar(std::string texto) override { r_.enviar(instancia_, "enviar " + numero_, texto); }
  void fechar(std::uint16_t codigo, std::string motivo) override {
    r_.enviar(instancia_, "fechar " + numero_ + " " + std::to_string(codigo), motivo);
  }

private:
  Roteador &r_;
  std::string instancia_, numero_;
};

Roteador::Roteador(Banco &banco, Bloqueio &bloqueio, Central &central, Barramento *barramento,
                   std::string instancia, Central::Relogio relogio)
    : banco_(banco), bloqueio_(bloqueio), central_(central), barramento_(barramento),
      eu_(std::move(instancia)), agora_(relogio ? std::move(relogio) : agoraNs) {
  central_.aoEncerrarSessao = [this](const std::string &s) {
    if (aoEncerrarSessao)
      aoEncerrarSessao(s);
    if (barramento_)
      enviar({}, "fim " + s);
  };
  if (!barramento_) {
    central_.assumirGuardadas();
    return;
  }
  central_.aoMudarSessaoAlheia = [this](std::int64_t conta, const std::string &s) {
    // Sem isto o lar renovaria a sessão pelo que tem na memória.
    if (auto casa = lar(conta); casa && *casa != eu_)
      enviar(*casa, "mudou " + s);
  };
  barramento_->receber([this](const std::string &de, std::string texto) { recebido(de, texto); });
}

Roteador::~Roteador() {
  central_.aoEncerrarSessao = nullptr;
  central_.aoMudarSessaoAlheia = nullptr;
  if (barramento_)
    barramento_->receber(nullptr);
}

void Roteador::enviar(const std::string &para, const std::string &cabecalho,
                      std::string_view corpo) {
  std::string t;
  t.reserve(cabecalho.size() + 1 + corpo.size());
  t.append(cabecalho).append(1, '\n').append(corpo);
  barramento_->enviar(para, std::move(t));
}

std::optional<std::string> Roteador::lar(std::int64_t conta) {
  if (!barramento_ || central_.possui(conta))
    return eu_;
  const auto agora = agora_();
  auto r = banco_.reivindicarLar(conta, eu_, agora, agora + PrazoNs);
  if (r && *r == eu_)
    central_.assumir(conta);
  return r;
}

std::uint64_t Roteador::ola(std::shared_ptr<Canal> canal, std::string_view texto,
                            const std::string &endereco) {
  Apresentacao a = apresentar(banco_, bloqueio_, texto, endereco);
  if (!a.conta)
    return central_.ola(std::move(canal), a, endereco); // recusas sempre daqui mesmo
  auto casa = lar(*a.conta);
  if (!casa) {
    a.recusa = Recusa{"", Central::TextoFalhaNoBanco};
    return central_.ola(std::move(canal), a, endereco);
  }
  Ligacao l{canal, 0, *casa};
  if (*casa == eu_) {
    l.central = central_.ola(std::move(canal), a, endereco);
    if (l.central == 0)
      return 0;
  }
  const std::uint64_t id = proxima_++;
  // Com várias instâncias, o log de cada uma diz quais PCs ela atende (o lar pode ser outra).
  if (barramento_)
    logf("sessao de controle de {} {}… nesta instancia (conta {}, lar {})", a.ola.Papel,
         a.ola.ID.substr(0, 8), *a.conta, l.lar);
  if (l.central == 0)
    enviar(l.lar,
           "ola " + std::to_string(id) + " " + std::to_string(*a.conta) + " " +
               (a.porCodigo ? "1" : "0") + " " + endereco,
           texto);
  ligacoes_.emplace(id, std::move(l));
  return id;
}

void Roteador::mensagem(std::uint64_t ligacao, std::string_view texto) {
  auto it = ligacoes_.find(ligacao);
  if (it == ligacoes_.end())
    return;
  if (it->second.central != 0)
    central_.mensagem(it->second.central, texto);
  else if (!it->second.perdida)
    enviar(it->second.lar, "msg " + std::to_string(ligacao), texto);
}

void Roteador::saiu(std::uint64_t ligacao) {
  auto it = ligacoes_.find(ligacao);
  if (it == ligacoes_.end())
    return;
  // Mesmo com o lar dado por sumido: se ele só atrasou, fica sabendo que o PC saiu.
  if (it->second.central != 0)
    central_.saiu(it->second.central);
  else
    enviar(it->second.lar, "saiu " + std::to_string(ligacao));
  ligacoes_.erase(it);
}

bool Roteador::sessaoViva(const std::string &sessao) {
  return central_.sessaoViva(sessao) || (barramento_ && banco_.sessao(sessao).has_value());
}

void Roteador::tunelDoTecnico(const std::string &sessao, std::int64_t canal) {
  if (!barramento_ || central_.sessaoViva(sessao))
    return central_.tunelDoTecnico(sessao, canal);
  auto g = banco_.sessao(sessao);
  if (!g)
    return;
  auto casa = lar(g->conta);
  if (casa && *casa == eu_)
    central_.tunelDoTecnico(sessao, canal);
  else if (casa)
    enviar(*casa, "tunel " + sessao + " " + std::to_string(canal));
}

void Roteador::manter() {
  if (!barramento_)
    return;
  const auto agora = agora_();
  auto r = banco_.renovarLares(eu_, agora, agora + PrazoNs);
  if (!r) {
    // Sem renovar, o prazo vence e outra instância toma as contas: antes disso, esta as solta
    // (duas Centrais na mesma conta dividiriam os PCs dela).
    if (agora - ultimaBatida_ >= PrazoNs - IntervaloNs)
      for (auto c : central_.contas())
        central_.soltar(c);
    return;
  }
  ultimaBatida_ = agora;
  const std::set<std::int64_t> minhas(r->contas.begin(), r->contas.end());
  for (auto c : central_.contas())
    if (!minhas.count(c))
      central_.soltar(c);
  for (auto c : r->contas)
    if (!central_.possui(c))
      central_.assumir(c);
  const std::set<std::string> vivas(r->vivas.begin(), r->vivas.end());
  std::set<std::string> sumidas;
  for (auto &[id, l] : ligacoes_)
    if (l.central == 0 && !vivas.count(l.lar))
      sumidas.insert(l.lar);
  for (auto &[chave, c] : remotas_)
    if (!vivas.count(chave.first))
      sumidas.insert(chave.first);
  for (auto &i : sumidas)
    sumiu(i);
}

void Roteador::sumiu(const std::string &instancia) {
  for (auto &[id, l] : ligacoes_)
    if (l.central == 0 && l.lar == instancia && !l.perdida) {
      l.perdida = true;
      l.canal->fechar(Central::FechoReconectar, "servidor trocado");
    }
  for (auto it = remotas_.begin(); it != remotas_.end();) {
    if (it->first.first != instancia) {
      ++it;
      continue;
    }
    const auto c = it->second;
    it = remotas_.erase(it);
    central_.saiu(c);
  }
}

void Roteador::parar() {
  if (!barramento_) {
    // Sozinha: os agentes voltam depois do reinício, com as sessões guardadas no banco.
    central_.fecharTodas(Central::FechoReconectar, "servidor parando");
    return;
  }
  banco_.liberarLares(eu_);
  enviar({}, "parou");
  for (auto c : central_.contas())
    central_.soltar(c);
  for (auto &[id, l] : ligacoes_)
    if (l.central == 0 && !l.perdida) {
      l.perdida = true;
      l.canal->fechar(Central::FechoReconectar, "servidor parando");
    }
}

void Roteador::recebido(const std::string &de, const std::string &texto) {
  const auto fim = texto.find('\n');
  const std::string_view todo(texto);
  const auto cs = campos(todo.substr(0, fim));
  const std::string_view corpo =
      fim == std::string::npos ? std::string_view() : todo.substr(fim + 1);
  const auto &t = cs[0];
  auto n = cs.size() >= 2 ? numero<std::uint64_t>(cs[1]) : std::nullopt;

  if (t == "ola" && cs.size() == 5 && n) {
    auto conta = numero<std::int64_t>(cs[2]);
    if (!conta)
      return;
    if (!central_.possui(*conta)) {
      // A repassadora viu um lar que já não vale: o agente volta e acha o certo.
      enviar(de, "fechar " + std::to_string(*n) + " " + std::to_string(Central::FechoReconectar),
             "conta em outra instancia");
      return;
    }
    Apresentacao a = lerOla(corpo);
    a.conta = conta;
    a.porCodigo = cs[3] == "1";
    auto canal = std::make_shared<CanalRemoto>(*this, de, *n);
    if (auto c = central_.ola(canal, a, std::string(cs[4])))
      remotas_[{de, *n}] = c;
  } else if ((t == "msg" || t == "saiu") && n) {
    auto it = remotas_.find({de, *n});
    if (it == remotas_.end())
      return;
    if (t == "msg") {
      central_.mensagem(it->second, corpo);
    } else {
      const auto c = it->second;
      remotas_.erase(it);
      central_.saiu(c);
    }
  } else if ((t == "enviar" || t == "fechar") && n) {
    auto it = ligacoes_.find(*n);
    if (it == ligacoes_.end() || it->second.central != 0 || it->second.lar != de)
      return;
    if (t == "enviar")
      it->second.canal->enviar(std::string(corpo));
    else if (auto codigo = cs.size() == 3 ? numero<std::uint16_t>(cs[2]) : std::nullopt)
      it->second.canal->fechar(*codigo, std::string(corpo));
  } else if (t == "tunel" && cs.size() == 3) {
    if (auto canal = numero<std::int64_t>(cs[2]))
      central_.tunelDoTecnico(std::string(cs[1]), *canal);
  } else if (t == "mudou" && cs.size() == 2) {
    central_.recarregar(std::string(cs[1]));
  } else if (t == "fim" && cs.size() == 2) {
    if (aoEncerrarSessao)
      aoEncerrarSessao(std::string(cs[1]));
  } else if (t == "parou") {
    sumiu(de);
  } else {
    logf("barramento: texto desconhecido de {}: {}", de, std::string(todo.substr(0, 40)));
  }
}

} // namespace tavrel::servidor

// Várias instâncias do servidor num banco SQLite só, ligadas pelo barramento em memória, com
// relógio de mentira: técnico e cliente em instâncias diferentes do lar da conta, a troca de lar
// quando ele morre, para ou atrasa, e a cobrança contada no saldo através da troca.
#include <algorithm>
#include <filesystem>
#include <map>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "central_apoio.hpp"
#include "servidor/barramento_memoria.hpp"
#include "servidor/cripto.hpp"
#include "servidor/roteador.hpp"

namespace tavrel::servidor {
namespace {

using protocolo::Mensagem;
using namespace std::chrono_literals;

constexpr std::int64_t G = Central::GracaNs / S;
constexpr std::int64_t Prazo = Roteador::PrazoNs / S;

// Um processo do servidor: conexão própria ao banco, Central, roteador e barramento.
struct Instancia {
  std::unique_ptr<Banco> banco;
  Bloqueio bloqueio{10, 900s};
  std::unique_ptr<BarramentoMemoria> barramento;
  std::unique_ptr<Central> central;
  std::unique_ptr<Roteador> roteador;
  std::vector<std::string> tuneisFechados; // sessões cujo fim chegou a esta instância
};

class Instancias : public ComRelogioFalso {
protected:
  boost::asio::io_context ioc;
  BarramentoMemoria::Rede rede;
  std::map<std::string, std::unique_ptr<Instancia>> inst;
  std::unique_ptr<Banco> banco; // o olhar do teste (e da administração) sobre o banco
  std::int64_t idConta = 0;
  std::string sessao;

  void SetUp() override {
    pasta = fs::temp_directory_path() / ("tavrel-instancias-" + aleatorioHex(6));
    fs::create_directories(pasta);
    banco = abrirBanco();
    ASSERT_TRUE(banco);
    Conta c;
    c.email = Email;
    c.senha = "-";
    c.codigo = "ABCD2345";
    c.conexoes = 5;
    c.segundos = 60;
    auto id = banco->criarConta(c);
    ASSERT_TRUE(id.ok());
    idConta = *id;
    banco->criarToken(sha256Hex(token), idConta, "");
  }
  void TearDown() override {
    inst.clear();
    rodar();
    banco.reset();
    std::error_code ec;
    fs::remove_all(pasta, ec);
  }
  std::unique_ptr<Banco> abrirBanco() {
    auto b = Banco::abrir((pasta / "banco.db").string());
    EXPECT_TRUE(b.ok()) << b.erro().texto();
    return b.ok() ? std::move(*b) : nullptr;
  }

  Instancia &subir(const std::string &nome) {
    auto i = std::make_unique<Instancia>();
    i->banco = abrirBanco();
    i->barramento = std::make_unique<BarramentoMemoria>(rede, nome, ioc.get_executor());
    auto relogio = [this] { return agora; };
    i->central = std::make_unique<Central>(*i->banco, i->bloqueio, 100, relogio);
    i->roteador = std::make_unique<Roteador>(*i->banco, i->bloqueio, *i->central,
                                             i->barramento.get(), nome, relogio);
    i->roteador->aoEncerrarSessao = [p = i.get()](const std::string &s) {
      p->tuneisFechados.push_back(s);
    };
    i->roteador->manter();
    return *(inst[nome] = std::move(i));
  }
  // Morte sem aviso: nada liberado no banco, o que ia para ela se perde.
  void matar(const std::string &nome) { inst.erase(nome); }

  // Entrega o que está no barramento.
  void rodar() {
    ioc.restart();
    ioc.poll();
  }
  // O relógio anda até t0 + segundos, no passo da batida: a cada passo cada instância viva
  // renova o prazo e vence os períodos.
  void em(std::int64_t segundos) {
    const auto alvo = t0 + segundos * S;
    while (agora < alvo) {
      agora = std::min(alvo, agora + Roteador::IntervaloNs);
      for (auto &[n, i] : inst) {
        i->roteador->manter();
        i->central->vencer();
      }
      rodar();
    }
  }

  struct Agente {
    std::shared_ptr<CanalFalso> canal = std::make_shared<CanalFalso>();
    std::uint64_t ligacao = 0;
    Roteador *roteador = nullptr;
    void mandar(const Mensagem &m) { roteador->mensagem(ligacao, protocolo::codificar(m)); }
    const Mensagem *ultima(const std::string &tipo) const {
      for (auto it = canal->recebidas.rbegin(); it != canal->recebidas.rend(); ++it)
        if (it->Tipo == tipo)
          return &*it;
      return nullptr;
    }
    // A sessão do último desse tipo ("" sem nenhum) e o saldo do último "saldo".
    std::string sessaoDo(const std::string &tipo) const {
      auto m = ultima(tipo);
      return m ? m->Sessao : std::string();
    }
    std::optional<std::int64_t> saldo() const {
      auto m = ultima("saldo");
      if (!m || !m->Saldo)
        return std::nullopt;
      return m->Saldo->Conexoes;
    }
  };
  Agente entrar(const std::string &nome, const Mensagem &o) {
    Agente a;
    a.roteador = inst.at(nome)->roteador.get();
    a.ligacao = a.roteador->ola(a.canal, protocolo::codificar(o), "::1");
    rodar();
    return a;
  }
  Agente tecnico(const std::string &nome) { return entrar(nome, ola(tecId, "tecnico", token)); }
  Agente cliente(const std::string &nome, const std::string &cred = "ABCD-2345") {
    return entrar(nome, ola(cliId, "cliente", cred));
  }
  void mostrarAparelho(Agente &cli) {
    protocolo::Dispositivo d;
    d.ID = aparelho;
    d.Nome = "Serial";
    cli.mandar(Mensagem{.Tipo = "dispositivos", .Dispositivos = {d}});
    rodar();
  }
  void pedir(Agente &tec, const std::string &tipo) {
    tec.mandar(Mensagem{.Tipo = tipo, .No = cliId, .Dispositivo = aparelho});
    rodar();
    if (auto s = tec.ultima("sessao"))
      sessao = s->Sessao;
  }
  std::int64_t conexoes() { return banco->conta(idConta)->conexoes; }
  std::int64_t pagoAte() { return banco->sessao(sessao).value_or(SessaoGuardada{}).pagoAte; }
};

// O lar é C (onde a conta entrou primeiro); o técnico chega por A e o cliente por B: tudo o que
// um manda ao outro cruza duas vezes o barramento.
TEST_F(Instancias, TecnicoEClienteEmInstanciasDiferentesDoLar) {
  subir("a"), subir("b"), subir("c");
  Agente outro = entrar("c", ola(std::string(32, 'b'), "tecnico", token));
  ASSERT_NE(outro.ligacao, 0u);
  Agente tec = tecnico("a"), cli = cliente("b");
  ASSERT_NE(tec.ligacao, 0u);
  ASSERT_NE(cli.ligacao, 0u);
  EXPECT_FALSE(inst["a"]->central->possui(idConta));
  EXPECT_FALSE(inst["b"]->central->possui(idConta));
  // As respostas ao "ola" vêm do lar: conta e saldo ao técnico, o acesso próprio ao cliente.
  ASSERT_EQ(tec.canal->recebidas.at(0).Tipo, "ola");
  ASSERT_TRUE(tec.canal->recebidas[0].Saldo);
  EXPECT_EQ(tec.canal->recebidas[0].Saldo->Conexoes, 5);
  ASSERT_EQ(cli.canal->recebidas.at(0).Tipo, "ola");
  const std::string acesso = cli.canal->recebidas[0].Token;
  EXPECT_EQ(banco->tokenCliente(sha256Hex(acesso), cliId), idConta);

  // Listas: o técnico vê o cliente com o aparelho; o cliente só a si mesmo.
  mostrarAparelho(cli);
  auto e = tec.ultima("estado");
  ASSERT_TRUE(e);
  auto n = std::find_if(e->Nos.begin(), e->Nos.end(), [&](auto &x) { return x.ID == cliId; });
  ASSERT_NE(n, e->Nos.end());
  EXPECT_TRUE(n->Online);
  ASSERT_TRUE(n->Dispositivos);
  EXPECT_EQ(n->Dispositivos->at(0).ID, aparelho);
  ASSERT_TRUE(cli.ultima("estado"));
  EXPECT_EQ(cli.ultima("estado")->Nos.size(), 1u);

  // "conectar" chega ao cliente como "compartilhar" e volta ao técnico como "sessao".
  pedir(tec, "conectar");
  ASSERT_FALSE(sessao.empty());
  auto c = cli.ultima("compartilhar");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Sessao, sessao);
  EXPECT_EQ(c->Tecnico, tecId);
  EXPECT_EQ(conexoes(), 4);
  EXPECT_EQ(tec.saldo(), 4);
  e = tec.ultima("estado");
  n = std::find_if(e->Nos.begin(), e->Nos.end(), [&](auto &x) { return x.ID == cliId; });
  ASSERT_NE(n, e->Nos.end());
  ASSERT_TRUE(n->Dispositivos);
  EXPECT_EQ(n->Dispositivos->at(0).EmUsoPor, tecId);

  // Aviso do lar ao técnico, e saldo mudado pela administração.
  pedir(tec, "conectar");
  ASSERT_TRUE(tec.ultima("aviso"));
  EXPECT_NE(tec.ultima("aviso")->Texto.find("já está conectado"), std::string::npos);
  ASSERT_TRUE(banco->somarConexoes(Email, 10));
  inst["c"]->central->sincronizar();
  rodar();
  EXPECT_EQ(tec.saldo(), 14);

  // Os dois lados de um túnel se encontram em B, que não é o lar: o técnico chegou, o cliente
  // é chamado.
  Roteador &b = *inst["b"]->roteador;
  EXPECT_TRUE(b.sessaoViva(sessao));
  EXPECT_FALSE(b.sessaoViva(std::string(32, 'f')));
  b.tunelDoTecnico(sessao, 3);
  rodar();
  auto t = cli.ultima("tunel");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Sessao, sessao);
  EXPECT_EQ(t->Canal, 3);

  // "desconectar" para os dois lados e fecha os túneis da sessão em todas as instâncias.
  pedir(tec, "desconectar");
  EXPECT_EQ(tec.sessaoDo("parar"), sessao);
  EXPECT_EQ(cli.sessaoDo("parar"), sessao);
  EXPECT_FALSE(b.sessaoViva(sessao));
  for (auto &[nome, i] : inst) {
    EXPECT_EQ(i->tuneisFechados, std::vector<std::string>{sessao}) << nome;
  }

  // O cliente sai por B: o lar o vê offline e o técnico fica sabendo.
  b.saiu(cli.ligacao);
  rodar();
  e = tec.ultima("estado");
  n = std::find_if(e->Nos.begin(), e->Nos.end(), [&](auto &x) { return x.ID == cliId; });
  ASSERT_NE(n, e->Nos.end());
  EXPECT_FALSE(n->Online);
}

// O lar morre sem aviso com uma sessão de aparelho paga. Quando o prazo dele vence, B (que
// repassava o cliente) toma a conta e manda o cliente reconectar; a carência de quem ficou fora
// conta da tomada, a sessão segue e a renovação seguinte gasta uma conexão só.
TEST_F(Instancias, LarQueMorreTrocaSemPerderASessaoNemCobrarDuasVezes) {
  subir("a"), subir("b"), subir("c");
  Agente tec = tecnico("a"), cli = cliente("b");
  mostrarAparelho(cli);
  pedir(tec, "conectar");
  ASSERT_FALSE(sessao.empty());
  ASSERT_EQ(conexoes(), 4);
  em(60);
  ASSERT_EQ(conexoes(), 3);
  ASSERT_EQ(pagoAte(), t0 + 120 * S);

  matar("a");
  em(60 + Prazo - 1);
  EXPECT_FALSE(cli.canal->fechado); // o prazo do lar ainda vale
  em(60 + Prazo);
  EXPECT_TRUE(cli.canal->fechado);
  EXPECT_EQ(cli.canal->codigo, Central::FechoReconectar);
  EXPECT_TRUE(inst["b"]->central->sessaoViva(sessao));

  // Técnico e cliente voltam além da carência contada do último contato deles, mas dentro da
  // contada da tomada: a sessão segue e os dois a recebem na resposta ao "ola".
  em(100);
  ASSERT_GT(100, G);
  ASSERT_LT(100 - (60 + Prazo), G);
  Agente tec2 = tecnico("c"), cli2 = cliente("b", cli.canal->recebidas.at(0).Token);
  ASSERT_NE(tec2.ligacao, 0u);
  ASSERT_NE(cli2.ligacao, 0u);
  EXPECT_EQ(tec2.canal->recebidas.at(0).Sessoes, std::vector<std::string>{sessao});
  EXPECT_EQ(cli2.canal->recebidas.at(0).Sessoes, std::vector<std::string>{sessao});
  EXPECT_FALSE(inst["c"]->central->possui(idConta));

  em(119);
  EXPECT_EQ(conexoes(), 3);
  em(120);
  EXPECT_EQ(conexoes(), 2);
  EXPECT_EQ(pagoAte(), t0 + 180 * S);
  EXPECT_EQ(tec2.saldo(), 2);
  em(121);
  EXPECT_EQ(conexoes(), 2);
}

// O lar atrasa a batida além do prazo: B toma a conta. Quando A volta, solta a conta (fecha o
// técnico para reconectar e esquece a sessão) em vez de seguir como um segundo lar.
TEST_F(Instancias, LarQuePerdeOPrazoSoltaAConta) {
  subir("a"), subir("b");
  Agente tec = tecnico("a"), cli = cliente("b");
  mostrarAparelho(cli);
  pedir(tec, "conectar");
  ASSERT_FALSE(sessao.empty());
  agora = t0 + Prazo * S;
  inst["b"]->roteador->manter();
  rodar();
  EXPECT_TRUE(inst["b"]->central->sessaoViva(sessao));
  EXPECT_EQ(cli.canal->codigo, Central::FechoReconectar);
  EXPECT_FALSE(tec.canal->fechado);

  inst["a"]->roteador->manter();
  rodar();
  EXPECT_TRUE(tec.canal->fechado);
  EXPECT_EQ(tec.canal->codigo, Central::FechoReconectar);
  EXPECT_FALSE(inst["a"]->central->possui(idConta));
  EXPECT_FALSE(inst["a"]->central->sessaoViva(sessao));

  // O técnico volta por A e é repassado a B; no fim do período, uma renovação só.
  Agente tec2 = tecnico("a");
  EXPECT_EQ(tec2.canal->recebidas.at(0).Sessoes, std::vector<std::string>{sessao});
  EXPECT_FALSE(inst["a"]->central->possui(idConta));
  em(60);
  EXPECT_EQ(conexoes(), 3);
  EXPECT_EQ(pagoAte(), t0 + 120 * S);
}

// Uma parada anunciada não espera o prazo: o lar fica sabendo na hora que os PCs repassados pela
// instância que parou saíram, quem repassava à que parou fecha na hora, e a volta acha a conta
// livre.
TEST_F(Instancias, ParadaAnunciadaNaoEsperaOPrazo) {
  subir("a"), subir("b"), subir("c");
  Agente tec = tecnico("a"), cli = cliente("b");
  Agente outro = entrar("c", ola(std::string(32, 'b'), "tecnico", token));
  ASSERT_NE(cli.ligacao, 0u);
  ASSERT_NE(outro.ligacao, 0u);

  inst["b"]->roteador->parar();
  rodar();
  EXPECT_EQ(cli.canal->codigo, Central::FechoReconectar);
  auto e = tec.ultima("estado");
  ASSERT_TRUE(e);
  auto n = std::find_if(e->Nos.begin(), e->Nos.end(), [&](auto &x) { return x.ID == cliId; });
  ASSERT_NE(n, e->Nos.end());
  EXPECT_FALSE(n->Online);

  inst["a"]->roteador->parar();
  rodar();
  EXPECT_EQ(tec.canal->codigo, Central::FechoReconectar);
  EXPECT_EQ(outro.canal->codigo, Central::FechoReconectar);
  Agente volta = entrar("c", ola(std::string(32, 'b'), "tecnico", token));
  ASSERT_NE(volta.ligacao, 0u);
  EXPECT_EQ(volta.canal->recebidas.at(0).Tipo, "ola");
  EXPECT_TRUE(inst["c"]->central->possui(idConta));
}

// O login do técnico, recusado em B, diz que o aparelho pago segue sem renovar; o lar A fica
// sabendo e, no fim do período, encerra a sessão sem gastar.
TEST_F(Instancias, LoginRecusadoForaDoLarImpedeARenovacaoNoLar) {
  subir("a"), subir("b");
  Agente tec = tecnico("a"), cli = cliente("b");
  mostrarAparelho(cli);
  pedir(tec, "conectar");
  ASSERT_FALSE(sessao.empty());
  tec.roteador->saiu(tec.ligacao);
  ASSERT_TRUE(banco->revogarToken(sha256Hex(token)));
  em(10);
  Agente tec2 = tecnico("b");
  EXPECT_EQ(tec2.ligacao, 0u);
  ASSERT_EQ(tec2.canal->recebidas.size(), 1u);
  EXPECT_EQ(tec2.canal->recebidas[0].Codigo, "credencial_invalida");
  EXPECT_NE(tec2.canal->recebidas[0].Texto.find("até o fim do tempo pago"), std::string::npos);
  em(59);
  EXPECT_TRUE(inst["a"]->central->sessaoViva(sessao));
  em(60);
  EXPECT_FALSE(inst["a"]->central->sessaoViva(sessao));
  EXPECT_EQ(cli.sessaoDo("parar"), sessao);
  EXPECT_EQ(conexoes(), 4);
}

} // namespace
} // namespace tavrel::servidor

// Executar: a ponte, a casca do hospedeiro escolhido, os sinais e a ordem de AoIniciar e
// AoFechar, iguais para todos os hospedeiros.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "comum/fio.hpp"
#include "comum/log.hpp"
#include "comum/sincronia.hpp"
#include "janela/hospedeiro.hpp"
#include "janela/ponte.hpp"

namespace tavrel::janela {

namespace asio = boost::asio;

namespace {

// O "ctx" que o App guarda. Depois de Executar voltar, as chamadas não fazem nada: alguma
// tarefa do App que ainda emita um evento não encontra a ponte já destruída.
class JanelaAberta : public Janela {
public:
  // The references are kept as pointers so that encerrar can null them: a null ponte_ is the
  // closed mark each method checks.
  JanelaAberta(Ponte &ponte, Casca &casca, std::function<void()> pedirFechar)
      : ponte_(&ponte), casca_(&casca), pedirFechar_(std::move(pedirFechar)) {}

  void DefinirTitulo(const std::string &titulo) override {
    std::lock_guard trava(mu_);
    if (!ponte_)
      return;
    ponte_->DefinirTitulo(titulo);
    casca_->Titulo(titulo);
  }
  void DefinirTamanho(int largura, int altura) override {
    std::lock_guard trava(mu_);
    if (!ponte_)
      return;
    if (casca_->PaginaRedimensiona())
      ponte_->DefinirTamanho(largura, altura);
    else
      casca_->Tamanho(largura, altura);
  }
  void Emitir(const std::string &evento, const std::string &dadosJSON) override {
    std::lock_guard trava(mu_);
    if (ponte_)
      ponte_->Emitir(evento, dadosJSON);
  }
  // pedirFechar_ refers to a local of Executar, so the ponte_ check also keeps it from being
  // called after that local is gone.
  void Fechar() override {
    std::lock_guard trava(mu_);
    if (ponte_)
      pedirFechar_();
  }
  // Since the other methods hold mu_ for their whole call, this waits for one in progress. Once it
  // returns, the bridge and the shell can be destroyed.
  void encerrar() {
    std::lock_guard trava(mu_);
    ponte_ = nullptr;
    casca_ = nullptr;
  }

private:
  std::mutex mu_;
  Ponte *ponte_;
  Casca *casca_;
  std::function<void()> pedirFechar_;
};

// As janelas já fechadas ficam vivas até o fim do processo (ver JanelaAberta).
std::mutex muFechadas;
std::vector<std::shared_ptr<JanelaAberta>> fechadas;

// An exception leaving a thread function would end the process. Caught here, it lets the control
// thread go on to Liberar or Terminar.
template <class F> void protegido(const char *nome, F &&f) {
  try {
    f();
  } catch (const std::exception &e) {
    logf("janela: {} falhou: {}", nome, e.what());
  } catch (...) {
    logf("janela: {} falhou", nome);
  }
}

} // namespace

Erro abrirEndereco(const std::string &url) {
  const char *sem = std::getenv("TAVREL_JANELA_SEM_NAVEGADOR");
  // Only the exact value "1" counts: with "0" or "true" the browser still opens.
  if (sem && std::string_view(sem) == "1") {
    std::printf("abrir: %s\n", url.c_str());
    std::fflush(stdout);
    return {};
  }
  return abrirNoNavegador(url);
}

// Three threads work here: the caller's stays in Rodar, one runs the App callbacks, one waits for
// signals. If the bridge fails to open, none of this starts and no callback runs.
Erro Executar(Opcoes op) {
  Sinal pronta, fechar;
  std::atomic<bool> desistiu = false;
  auto pedirFechar = [&fechar] { fechar.disparar(); };

  OpcoesPonte po;
  po.Arquivos = op.Arquivos;
  po.Operacoes = op.Operacoes;
  po.Titulo = op.Titulo;
  po.AbrirURL = abrirEndereco;
  po.Presa = true;
  auto ponte = Ponte::Abrir(std::move(po));
  if (!ponte)
    return ponte.erro();

  Avisos avisos{[&pronta] { pronta.disparar(); }, pedirFechar};
  std::unique_ptr<Casca> casca =
      op.hospedeiro == Hospedeiro::Navegador ? criarNavegador(op, avisos) : criarNativa(op, avisos);
  auto janela = std::make_shared<JanelaAberta>(**ponte, *casca, pedirFechar);
  // A request that arrived earlier runs the function right here, so Frente can be called before
  // Rodar.
  if (op.instancia)
    op.instancia->AoPedirFrente([c = casca.get()] {
      logf("janela: outra instancia pediu a frente");
      c->Frente();
    });

  // SIGINT e SIGTERM fecham como o botão da janela.
  asio::io_context ioSinais(1);
  asio::signal_set sinais(ioSinais, SIGINT, SIGTERM);
  sinais.async_wait([&](const boost::system::error_code &ec, int) {
    if (!ec)
      pedirFechar();
  });
  std::thread linhaSinais(noFio([&] { ioSinais.run(); }));

  // AoIniciar e AoFechar fora da linha da janela: nada congela enquanto o App trabalha.
  std::thread controle(noFio([&] {
    // If Rodar fails, pronta may never fire, so the wait goes in 100 ms slices that check
    // desistiu. Leaving here skips both AoIniciar and AoFechar.
    while (!pronta.esperar(std::chrono::milliseconds(100)))
      if (desistiu)
        return;
    if (op.AoIniciar)
      protegido("AoIniciar", [&] { op.AoIniciar(*janela); });
    (*ponte)->Liberar();
    while (!fechar.esperar(std::chrono::hours(1))) {
    }
    // The window hides first, so a slow AoFechar isn't seen. Terminar comes last because it lets
    // Rodar return.
    casca->Esconder();
    (*ponte)->AvisarFechamento();
    if (op.AoFechar)
      protegido("AoFechar", [&] { op.AoFechar(*janela); });
    casca->Terminar();
  }));

  Erro e = casca->Rodar((*ponte)->Endereco());
  if (e) {
    // desistiu frees a control thread still waiting for pronta; fechar frees one already past it.
    desistiu = true;
    fechar.disparar();
  }
  // Rodar can return while the control thread is still inside Terminar, so the join must come
  // before the shell is destroyed.
  controle.join();
  sinais.cancel();
  // Without a signal, run would otherwise have no reason to return in time for the join.
  ioSinais.stop();
  linhaSinais.join();
  // The registered function holds a raw pointer to the shell, so it is removed before
  // casca.reset().
  if (op.instancia)
    op.instancia->AoPedirFrente({});
  janela->encerrar();
  {
    std::lock_guard trava(muFechadas);
    fechadas.push_back(janela);
  }
  casca.reset();
  ponte->reset();
  return e;
}

// ---- Navegador: sem janela nossa ----

namespace {

class CascaNavegador : public Casca {
public:
  explicit CascaNavegador(Avisos avisos) : avisos_(std::move(avisos)) {}

  Erro Rodar(const std::string &url) override {
    {
      std::lock_guard trava(mu_);
      url_ = url;
    }
    std::printf("%s\n", url.c_str());
    // When stdout is a pipe it is block buffered; without the flush the reader wouldn't get the
    // address while the program runs.
    std::fflush(stdout);
    // A failed launch is only logged, as the printed address can still be opened by hand.
    if (auto e = abrirEndereco(url))
      logf("janela: nao foi possivel abrir o navegador: {}", e.texto());
    avisos_.Pronta();
    // Nothing here calls PedirFechar: the close comes from a signal or from Janela::Fechar.
    while (!fim_.esperar(std::chrono::hours(1))) {
    }
    return {};
  }
  void Titulo(const std::string &) override {}
  void Tamanho(int, int) override {}
  void Frente() override {
    std::string url;
    {
      std::lock_guard trava(mu_);
      url = url_;
    }
    // Empty means Rodar hasn't stored the address yet; it will open the page itself.
    if (url.empty())
      return;
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    if (auto e = abrirEndereco(url))
      logf("janela: nao foi possivel abrir o navegador: {}", e.texto());
  }
  void Esconder() override {}
  void Terminar() override { fim_.disparar(); }

private:
  Avisos avisos_;
  std::mutex mu_;
  std::string url_;
  Sinal fim_;
};

} // namespace

std::unique_ptr<Casca> criarNavegador(const Opcoes &, Avisos avisos) {
  return std::make_unique<CascaNavegador>(std::move(avisos));
}

} // namespace tavrel::janela

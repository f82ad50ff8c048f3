// O objeto da aplicação: o agente do papel atual, a troca de papel, as operações que a página
// chama e a atualização do programa. Um por processo, ligado à janela como "App".
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agente/estado.hpp"
#include "agente/prazos.hpp"
#include "atualizacao/cliente_get.hpp"
#include "comum/erro.hpp"
#include "comum/sincronia.hpp"
#include "comum/tarefas.hpp"
#include "drivers/drivers.hpp"
#include "janela/janela.hpp"
#include "protocolo/json.hpp"
#include "tavrel/construcao.hpp"

namespace tavrel::agente {
class Agente;
}

namespace tavrel::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// O estado da atualização que a página mostra (barra e cobertura).
struct EstadoAtualizacao {
  std::string Fase; // "", "disponivel", "baixando", "instalando" ou "erro"
  std::string Versao;
  double Progresso = 0; // 0 a 1
  std::string Erro;
  std::string Atual; // a versão desta compilação, preenchida a cada leitura e envio
};

void to_json(protocolo::Json &j, const EstadoAtualizacao &e);

struct atualizador {
  std::mutex mu; // guarda os dois abaixo
  EstadoAtualizacao estado;
  bool rodando = false; // uma procura com instalação em andamento
};

// Configurações da compilação que o App usa; os testes trocam sem recompilar.
struct Construcao {
  std::string Versao = construcao::Versao;
  std::string Servidor = construcao::Servidor;
  std::string ChaveAtualizacao = construcao::ChaveAtualizacao;
};

// Cliente HTTPS da atualização com o prazo total de cada pedido.
using FabricaHTTP =
    std::function<std::unique_ptr<atualizacao::ClienteGet>(Duracao prazo, std::stop_token parar)>;
// Início do programa novo depois da troca, sem esperar por ele.
using FuncaoIniciar =
    std::function<Erro(const fs::path &programa, const std::vector<std::string> &argumentos)>;

// O que o programa fixa por padrão e os testes trocam.
struct Ajustes {
  Construcao construcao;
  fs::path pasta; // pasta das configurações; vazia: PastaDoUsuario()
  agente::Prazos prazos;
  std::vector<std::string> argumentos;           // os do processo, sem o caminho do programa
  FabricaHTTP clienteHTTP;                       // vazio: o cliente fixado do programa
  std::function<Resultado<fs::path>()> exeAtual; // vazio: atualizacao::ExeAtual
  FuncaoIniciar iniciar;                         // vazio: iniciarProcesso
  Duracao periodoProcura = 6h;
  Duracao esperaFechar = 300ms; // depois de iniciar a versão nova, antes de fechar a janela
  Duracao pausaFalha = 10s;     // entre as tentativas de enviar o relatório de quebra
};

// Textos fixos da página.
inline constexpr std::string_view TextoSemPapel = "Escolha primeiro: técnico ou cliente.";
inline constexpr std::string_view TextoOpcaoInvalida = "Opção inválida.";
inline constexpr std::string_view TextoTrocaComSessao =
    "Encerre os atendimentos em andamento antes de trocar.";
inline constexpr std::string_view TextoReiniciarComSessao =
    "Encerre os atendimentos em andamento antes de reiniciar.";
inline constexpr std::string_view TextoAtualizarComSessao =
    "encerre os atendimentos em andamento antes de atualizar";
inline constexpr std::string_view TextoSemServidor = "Informe o endereço do servidor.";
inline constexpr std::string_view TextoNome = "O nome precisa ter de 1 a 60 caracteres.";

// Funções puras do papel e da versão.
std::string tituloJanela(std::string_view papel);
std::pair<int, int> tamanhoJanela(std::string_view papel);
std::string versaoTitulo(std::string_view versao);
std::string normalizarServidor(std::string_view endereco);
std::string textoDoErro(const Erro &e);
// Quantidade de caracteres (pontos de código UTF-8) do texto.
std::size_t caracteres(std::string_view texto);

// Os argumentos sem os pares "--apos-atualizar PID" de uma atualização anterior.
std::vector<std::string> argsSemAtualizar(const std::vector<std::string> &args);
// A linha de comando do processo novo: o marcador com o pid deste e os argumentos dele.
std::vector<std::string> argsDaReabertura(long pid, const std::vector<std::string> &args);

// Deixa passar um aviso de progresso só quando mais de 150 ms passaram desde o último que
// passou (ou desde o começo do download).
class LimitadorProgresso {
public:
  using Relogio = std::chrono::steady_clock;
  explicit LimitadorProgresso(Relogio::time_point inicio = Relogio::now()) : ultimo_(inicio) {}
  bool deixar(Relogio::time_point agora = Relogio::now());

private:
  Relogio::time_point ultimo_;
};

// No processo novo, antes de tudo: espera o processo substituído (no máximo 20 s) e apaga
// a sobra ".antigo" numa tarefa de limpeza.
void esperarVersaoAnterior(const std::vector<std::string> &args, Tarefas &limpeza,
                           const std::function<Resultado<fs::path>()> &exeAtual = {});

class App {
public:
  // papel: o da linha de comando, "" quando nenhum.
  static Resultado<std::unique_ptr<App>> NovoApp(const std::string &papel, Ajustes ajustes = {});
  ~App();
  App(const App &) = delete;
  App &operator=(const App &) = delete;

  std::string Papel() const;
  std::string EscolherPapel(const std::string &papel);
  void startup(janela::Janela &j);
  void shutdown(janela::Janela &j);

  // Operações da página.
  agente::Estado Estado() const;
  EstadoAtualizacao Atualizacao() const;
  std::string AtualizarAgora();
  drivers::Estado EstadoDriver() const;
  std::string InstalarDriver();
  std::string ReiniciarPC();
  std::string ServidorAtual() const;
  bool ServidorEmbutido() const;
  std::string Entrar(const std::string &servidor, const std::string &email,
                     const std::string &senha);
  void Sair();
  std::string NomeDoPC() const;
  std::string RenomearPC(const std::string &nome);
  std::string DefinirCodigo(const std::string &codigo);
  void EncerrarAtendimento();
  std::string NovoCodigo();
  std::string EncerrarCliente(const std::string &no);
  std::string Conectar(const std::string &no, const std::string &dispositivo);
  std::string Continuar(const std::string &no, const std::string &dispositivo);
  std::string Desconectar(const std::string &no, const std::string &dispositivo);
  std::string Bloquear(const std::string &dispositivo, bool bloqueado);
  std::string Esquecer(const std::string &no);

  // As 23 operações como a casca as liga: argumentos em array JSON, resultado em JSON.
  std::map<std::string, janela::Operacao> Operacoes();

  // Atualização.
  bool procurarEInstalar();
  void procurarSempre(std::stop_token parar);
  void mudarAtualizacao(const std::function<void(EstadoAtualizacao &)> &mudanca);
  void falhouAtualizacao(const std::string &versao, const Erro &erro);

  std::shared_ptr<agente::Agente> ag() const;
  int sessoesAtivas() const;
  fs::path arquivoPreferencias() const;
  std::string lerPapel() const;
  Erro gravarPapel(const std::string &papel) const;

  std::string falhaAnterior; // definido pela entrada antes de a janela rodar

private:
  explicit App(Ajustes ajustes);

  Erro prepararAgente(const std::string &papel);
  void iniciarAgente();
  void pararAgente();
  // Roda f numa linha própria que o destrutor espera; f recebe o pedido de parada do App.
  void tarefa(std::function<void(std::stop_token)> f);
  std::string servidorAtual() const { return ServidorAtual(); }
  std::unique_ptr<atualizacao::ClienteGet> cliente(Duracao prazo) const;
  std::string guardado(const std::function<Erro(agente::Agente &)> &f);

  // Quem fala com a janela. Compartilhado com as funções AoMudar dos agentes, que podem
  // rodar depois de o agente ou o App terem saído de cena.
  struct Emissor {
    std::shared_mutex mu;
    janela::Janela *ctx = nullptr;            // guardado por mu
    std::atomic<const void *> atual{nullptr}; // o agente cujos estados ainda vão à página
    void emitir(const std::string &evento, const std::string &dados);
  };

  const Ajustes ajustes_;
  const fs::path pasta_;
  std::shared_ptr<Emissor> ctx;
  mutable atualizador atu;
  bool forcado = false;
  mutable std::mutex mu; // guarda papel, agente e parar
  std::string papel;
  std::shared_ptr<agente::Agente> agente;
  std::shared_ptr<std::stop_source> parar;
  std::once_flag procura;
  std::weak_ptr<agente::Agente> ultimoParado_; // guardado por mu

  // Fim pedido ao fechar e ao destruir (que também espera): as tarefas do App param.
  Tarefas tarefas_;
};

} // namespace tavrel::app

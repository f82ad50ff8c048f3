// A cena de ponta a ponta com processos de verdade no loopback: o servidor de retransmissão
// (certificado autoassinado, banco numa pasta temporária, uma conta com saldo), o agente do
// técnico com o substituto do cliente USB/IP e o agente do cliente com aparelhos simulados.
// Usada pela demonstração, pelos testes de integração e pelo benchmark.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "comum/erro.hpp"
#include "comum/sincronia.hpp"
#include "protocolo/json.hpp"

namespace tavrel::cena {

namespace fs = std::filesystem;
using protocolo::Json;
using namespace std::chrono_literals;

struct Leitura;

// Processo filho com a entrada e a saída padrão em pipes; a saída de erro (o log) vai para um
// arquivo.
class Processo {
public:
  // pelaEntrada: parar(15) fecha a entrada padrão e espera o fim por ela (o agente do Windows,
  // no Wine, para assim); só depois de 20 s manda o sinal.
  Processo(std::vector<std::string> args, const fs::path &log, bool pelaEntrada = false);
  ~Processo();
  Processo(const Processo &) = delete;
  Processo &operator=(const Processo &) = delete;

  void escrever(const std::string &linha);
  // Lê linhas JSON da saída até uma que satisfaça f.
  std::optional<Json> esperar(const std::function<bool(const Json &)> &f, Duracao limite = 20s);
  // O último estado lido (as linhas com "conectado"), ou nulo.
  Json estado() const;
  // Manda o sinal e espera o fim; devolve o status do waitpid.
  int parar(int sinal = 15);
  int pid() const { return pid_; }

private:
  int pid_ = -1;
  int entrada_ = -1;
  bool pelaEntrada_ = false;
  std::shared_ptr<Leitura> leitura_; // a saída, lida sem parar por uma linha própria
};

struct Opcoes {
  fs::path bin;             // pasta com tavrel-servidor, tavrel-agente e usbip-substituto
  bool quedas = false;      // TAVREL_TESTE_QUEDA=1 nos agentes
  std::optional<int> graca; // segundos; o padrão do agente quando vazio
  std::function<void(const std::string &)> progresso; // uma linha por passo, ou nada
  // O agente do cliente do Windows: o .exe, rodado no Wine por este programa (scripts/wine).
  // Vazio: o tavrel-agente de bin/.
  fs::path clienteWindows;
  fs::path wine;
  // Mais de uma instância do servidor atrás do HAProxy (com este haproxy.cfg), dividindo o
  // PostgreSQL `banco`. Com uma só, o servidor sozinho no SQLite da pasta da cena.
  int instancias = 1;
  std::string banco; // postgresql://...
  fs::path haproxy;
};

// O aparelho anexado no técnico, visto pelo soquete da ponte do substituto: o que se escreve
// vai para os endpoints bulk OUT, o que se lê vem dos IN.
class PortaSerial {
public:
  static Resultado<std::unique_ptr<PortaSerial>> Abrir(int porta);
  ~PortaSerial();
  Erro escrever(std::span<const std::uint8_t> dados);
  Erro lerTudo(std::span<std::uint8_t> destino);
  int fd() const { return fd_; }

private:
  explicit PortaSerial(int fd) : fd_(fd) {}
  int fd_;
};

struct Medida {
  std::uint64_t bytes = 0;
  double segundos = 0;
  double mibPorSegundo() const { return segundos > 0 ? double(bytes) / (1 << 20) / segundos : 0; }
};

// Escreve total bytes pseudoaleatórios e lê de volta (aparelho de eco), conferindo byte a byte.
Resultado<Medida> ecoar(PortaSerial &p, std::uint64_t total, std::uint32_t semente = 1);
// Tempos de ida e volta de mensagens pequenas pelo aparelho de eco.
Resultado<std::vector<Duracao>> idasEVoltas(PortaSerial &p, int vezes, std::size_t tamanho = 64);
Duracao mediana(std::vector<Duracao> v);

class Cena {
public:
  // Pasta temporária, certificado, conta com saldo e o servidor no ar.
  static Resultado<std::unique_ptr<Cena>> Montar(Opcoes op);
  ~Cena();

  Erro iniciarServidor(); // na mesma porta da vez anterior, quando houve
  void pararServidor();
  // Com várias instâncias: o nome de cada uma ("a", "b", ...; o mesmo no haproxy.cfg), o log
  // dela ("servidor-a") e a parada de uma só, pelo sinal dado.
  static std::string nomeInstancia(int i) { return std::string(1, char('a' + i)); }
  void pararInstancia(int i, int sinal);
  // Um subcomando de administração do tavrel-servidor no banco da cena; devolve a saída.
  Resultado<std::string> administrar(std::vector<std::string> args) const;

  // O técnico entra na conta; o cliente entra com o código de atendimento e aparece na
  // lista do técnico com os seus aparelhos.
  Erro entrarTecnico();
  // Um processo novo do agente do técnico, com a mesma pasta (depois de ele morrer).
  void reiniciarTecnico();
  Erro juntarCliente();

  // O técnico conecta o aparelho do cliente; devolve a porta virtual quando o aparelho foi
  // enumerado do lado do técnico.
  Resultado<int> conectar(const std::string &dispositivo, Duracao limite = 30s);
  // O técnico desconecta; espera a porta virtual sumir e o cliente devolver o aparelho.
  Erro desconectar(const std::string &dispositivo, Duracao limite = 30s);

  // Quedas de transporte de túnel que cada agente anotou no log até agora.
  int quedasTecnico() const;
  int quedasCliente() const;
  // Linhas do log de um processo ("servidor", "servidor-a", "tecnico", "cliente") que contêm o
  // texto.
  int contarNoLog(const std::string &quem, const std::string &texto) const;
  // O aparelho está na lista que o cliente publica dos próprios aparelhos.
  bool listadoNoCliente(const std::string &dispositivo) const;
  // Latência dos túneis do aparelho vista pelo técnico (ms), se já medida.
  std::optional<std::int64_t> latenciaTecnico(const std::string &dispositivo);

  const fs::path &pasta() const { return pasta_; }
  std::string email() const { return "demo@tavrel.local"; }
  const std::string &senha() const { return senha_; }
  const std::string &url() const { return url_; }
  const std::string &idCliente() const { return idCliente_; }
  void progresso(const std::string &s) const;

  std::unique_ptr<Processo> servidor, tecnico, cliente;
  // Com várias instâncias, no lugar de `servidor`.
  std::vector<std::unique_ptr<Processo>> instancias;
  std::unique_ptr<Processo> balanceador;
  bool manter = false; // guarda a pasta (e os logs) ao destruir

private:
  explicit Cena(Opcoes op) : op_(std::move(op)) {}
  std::unique_ptr<Processo> agente(const std::string &papel);
  std::string banco() const;
  // O servidor com os arquivos da cena, escutando em escutar e anunciando as portas em anuncio.
  std::vector<std::string> argsServidor(const std::string &escutar, const fs::path &anuncio) const;
  Erro iniciarInstancias();

  Opcoes op_;
  fs::path pasta_;
  std::string digest_, url_, endereco_, codigo_, idCliente_, senha_;
};

// Repete f a cada 50 ms até ela dar verdadeiro ou o prazo passar.
bool esperarAte(const std::function<bool()> &f, Duracao limite);

// Pasta dos programas: a do próprio executável (todos ficam em bin/).
fs::path pastaDosProgramas();

} // namespace tavrel::cena

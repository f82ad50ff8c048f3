// O agente: uma sessão de controle com o servidor, o estado que a página lê e os comandos.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "agente/config.hpp"
#include "agente/estado.hpp"
#include "agente/prazos.hpp"
#include "agente/servicos.hpp"
#include "agente/tls.hpp"
#include "comum/erro.hpp"
#include "comum/sincronia.hpp"
#include "comum/tarefas.hpp"
#include "protocolo/mensagens.hpp"
#include "usbenum/usbenum.hpp"

namespace tavrel::agente {

using namespace std::chrono_literals;
using protocolo::Dispositivo;
using protocolo::Mensagem;
namespace tipos = protocolo::tipos;
namespace codigos = protocolo::codigos;
using ListaDispositivos = std::optional<std::vector<Dispositivo>>; // nenhuma antes da 1ª varredura

// Fim de uma sessão de controle: o erro (tipos Credencial e Bloqueado distinguidos) e, para
// uma credencial recusada, os detalhes.
struct FimSessao {
  Erro erro;
  bool recusado = false; // o servidor recusou a credencial
  bool seguem = false;   // o servidor disse que os aparelhos em uso seguem até o fim do tempo pago
};

// A maior latência em milissegundos (metades arredondadas para longe do zero), ou nenhuma
// quando nenhuma medida é maior que zero.
std::optional<std::int64_t> latenciaMs(const std::vector<Duracao> &medidas);

// As latências dos túneis de uma sessão de aparelho, sob a chave "nó|aparelho".
struct MedidasSessao {
  std::string chave;
  std::vector<Duracao> medidas;
};
// O mapa publicado: a maior latência de cada sessão; uma sessão sem medida fica de fora.
MapaLatencias mapaLatencias(const std::vector<MedidasSessao> &sessoes);

// Fila de saída da sessão atual: capacidade fixa, colocar nunca espera.
class FilaEnvio {
public:
  static constexpr std::size_t Capacidade = 16;
  bool colocar(Mensagem m);
  // Próxima mensagem; nullopt quando fechada ou cancelada.
  std::optional<Mensagem> tirar(std::stop_token parar);
  void fechar();

private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Mensagem> itens_;
  bool fechada_ = false;
};

std::string_view textoSemConexao();
// Duas listas são iguais quando codificam exatamente nos mesmos bytes JSON.
bool iguais(const ListaDispositivos &a, const ListaDispositivos &b);
bool servidorManteve(const std::vector<std::string> &textos);
// Duração no formato curto de log (1m15s), arredondada ao segundo.
std::string textoDuracao(Duracao d);

// Maior distância aceita entre o relógio do servidor e o local, e o maior tempo pago que se
// conta à frente: além disso o valor é absurdo, e somado ao relógio local (nanossegundos de
// 64 bits, uns 292 anos em volta de 1970) estouraria.
inline constexpr std::int64_t LimiteRelogioMs = 100LL * 366 * 24 * 3600 * 1000;
// Relógio do servidor menos o local, em ms truncados para zero; nenhum quando o do servidor é
// absurdo (o instante zero, ou além de LimiteRelogioMs do local).
std::optional<std::int64_t> ajusteRelogioMs(const protocolo::Tempo &servidor,
                                            const protocolo::Tempo &local);

// As sessões de aparelho: só quem as cria ou testa precisa delas inteiras.
class Uso;
class Compartilhamento;

class Agente : public std::enable_shared_from_this<Agente>, private ServicosAgente {
public:
  using FuncaoListar = std::function<Resultado<std::vector<usbenum::Dispositivo>>()>;
  using FuncaoVerificar = usbenum::FuncaoVerificar;

  static std::shared_ptr<Agente> Novo(std::shared_ptr<agente::Config> cfg, Prazos prazos = {},
                                      FuncaoListar listar = usbenum::Listar);
  ~Agente();

  agente::Config &Config() { return *cfg_; }

  // Recebe cada foto do estado; definido antes de Executar.
  std::function<void(const agente::Estado &)> AoMudar;
  // Confere o aparelho virtual do lado do técnico; os testes trocam antes de Executar.
  FuncaoVerificar VerificarVirtual = usbenum::VerificarVirtual;

  agente::Estado Estado() const;

  // Laço principal (sessão de controle e reconexão) até ctx ser cancelado.
  void Executar(std::stop_token ctx);
  // Executar numa tarefa do próprio agente (Terminar espera por ela também).
  void Iniciar(std::stop_token ctx);
  // Pede o fim das esperas longas e espera as tarefas do agente terminarem, até o limite;
  // false quando alguma ainda rodava. Para o fim do programa, depois de Executar cancelado e
  // de PararTudo: as tarefas usam o que a saída do processo destrói.
  bool Terminar(Duracao limite);
  void Reconectar();

  // Comandos que só enfileiram uma mensagem.
  Erro Conectar(const std::string &no, const std::string &dispositivo);
  Erro Continuar(const std::string &no, const std::string &dispositivo);
  Erro Desconectar(const std::string &no, const std::string &dispositivo);
  Erro Esquecer(const std::string &no);
  Erro NovoCodigo();
  Erro EncerrarCliente(const std::string &no);

  Erro DefinirCodigo(const std::string &codigo);
  void EncerrarAtendimento();
  Erro Bloquear(const std::string &dispositivo, bool bloqueado);
  void EncerrarTudo();
  int SessoesAtivas() const;

  // Conta (login do técnico) e diagnósticos.
  Erro Entrar(const std::string &servidor, const std::string &email, const std::string &senha,
              const std::string &chaveCadastro);
  void Sair();
  Erro EnviarDiagnostico(const std::string &motivo, const std::string &texto);

  // Para todo compartilhamento e uso deste PC e espera, até 15 s, os aparelhos voltarem.
  void PararTudo();

private:
  friend struct AcessoTeste; // só os testes definem

  Agente(std::shared_ptr<agente::Config> cfg, Prazos prazos, FuncaoListar listar);

  FimSessao sessao(std::stop_token ctx);
  void aoDesconectar(const FimSessao &fim);
  void armarGraca(Duracao d); // quem chama segura mu_
  void disparouGraca(const std::shared_ptr<Contexto> &timer, Duracao d);
  // sob mu_: os usos ainda no tempo pago, o maior fim e o tempo que falta.
  struct NoTempoPago {
    std::set<std::string> manter;
    std::optional<protocolo::Tempo> ate;
    Duracao resta{};
  };
  NoTempoPago sessoesNoTempoPago() const;
  void pararMenos(const std::set<std::string> &manter);
  void encerradoPeloTecnico(const std::string &texto);
  Erro mandarOuFalhar(Mensagem m);
  void notificar();
  void varrerForcado();
  // A varredura e a coleta das latências, cada uma no seu período, numa só linha.
  void periodicas(std::stop_token ctx);
  void revogarPendentes();
  void esquecerCredencial();
  // Uma coleta das latências (o que periodicas faz a cada período).
  void coletarLatencias();
  // Trata uma mensagem do servidor: estado, avisos e o roteamento das sessões de aparelho.
  void tratar(const Mensagem &m);

  // Roteamento das sessões de aparelho: o mapa guarda cada compartilhamento e uso pelo id da
  // sessão; quem tira do mapa é quem para.
  void comecarCompartilhamento(const std::string &sessao, const std::string &dispositivo);
  void atenderTunel(const std::string &sessao, std::int64_t canal);
  void pararCompartilhamento(const std::string &sessao); // devolve no fundo
  void comecarUso(const std::string &sessao, const std::string &no, const std::string &dispositivo);
  void pararUso(const std::string &sessao);
  // Chamada sob mu_ com a lista do servidor; não toma mu_ e trabalha noutra linha.
  void reconciliarSessoes(const std::vector<std::string> &ids);
  std::shared_ptr<Compartilhamento> compartilhamentoDe(const std::string &sessao) const;
  void guardar(const std::string &sessao, std::shared_ptr<Compartilhamento> c);
  void guardar(const std::string &sessao, std::shared_ptr<Uso> u);
  // Tira do mapa (nulo se não estava).
  std::shared_ptr<Compartilhamento> tirarCompartilhamento(const std::string &sessao);
  std::shared_ptr<Uso> tirarUso(const std::string &sessao);
  // Sessões deste PC fora de exceto: os usos e os compartilhamentos.
  std::pair<std::vector<std::string>, std::vector<std::string>>
  sessoesLocais(const std::set<std::string> &exceto) const;

  // O que as sessões de aparelho pedem ao agente (ServicosAgente).
  bool mandar(Mensagem m) override;
  void avisar(const std::string &texto) override;
  void enviarDiagnostico(const std::string &motivo, const std::string &texto) override;
  void varrer() override;
  // Roda f numa linha própria, mantendo o agente vivo até ela terminar.
  void emSegundoPlano(std::function<void()> f);
  void rodar(std::function<void(std::stop_token)> f) override;
  LinhaES &linha() override { return linha_; }
  std::stop_token parada() const override { return tarefas_.parada(); }
  void discarTunel(const std::string &sessao, std::int64_t canal, const std::string &lado,
                   std::stop_token parar, AoDiscar pronto) override;

  std::shared_ptr<agente::Config> cfg_;
  const Prazos prazos_;
  const FuncaoListar listar_;
  const std::string id_; // ID, Papel e Modo não mudam enquanto o agente roda
  const protocolo::Papel papel_;
  const std::string modo_;
  // As conexões WebSocket do agente rodam nela. Antes de tudo que as guarda (destruída depois
  // delas); terminada depois das tarefas, que ainda fecham conexões nela.
  LinhaES linha_;

  // Ordem das travas: mu_ antes da trava da configuração; mu_ e a de um compartilhamento
  // ou uso nunca juntas (a do firmware de um compartilhamento é folha e pode vir sob mu_).
  mutable std::mutex mu_;
  agente::Estado estado_;
  ListaDispositivos locais_;
  std::map<std::string, std::string> compartilhado_;
  std::map<std::string, std::shared_ptr<Compartilhamento>> compart_;
  std::map<std::string, std::shared_ptr<Uso>> usos_;
  std::shared_ptr<FilaEnvio> envio_;
  GrupoEspera devolvendo_;          // paradas de compartilhamento ainda devolvendo o aparelho
  std::shared_ptr<Contexto> graca_; // a espera da carência em curso
  std::optional<std::set<std::string>> seguem_;
  std::chrono::system_clock::time_point seguemAte_{};

  std::mutex muNotificar_;
  std::mutex muSair_;
  Despertador reiniciar_;
  // Por último: destruído primeiro, espera as tarefas antes de o resto sumir.
  Tarefas tarefas_;
};

} // namespace tavrel::agente

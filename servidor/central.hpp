// O coração do servidor: contas em uso, PCs (nós) e seus aparelhos, sessões de aparelho e
// cobrança por período. Não faz rede: recebe textos das sessões de controle e responde pelo
// `Canal` de cada uma. Roda numa única thread (a do io_context).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "protocolo/mensagens.hpp"
#include "servidor/apresentacao.hpp"
#include "servidor/banco.hpp"
#include "servidor/bloqueio.hpp"

namespace tavrel::servidor {

// Uma sessão de controle aberta, vista pela lógica.
class Canal {
public:
  virtual ~Canal() = default;
  // Enfileira uma mensagem de texto; nunca espera.
  virtual void enviar(std::string texto) = 0;
  // Fecha depois de enviar o que já está na fila.
  virtual void fechar(std::uint16_t codigo, std::string motivo) = 0;
};

class Central {
public:
  // Relógio em ns desde 1970; o padrão é o do sistema (os testes passam um de mentira).
  using Relogio = std::function<std::int64_t()>;
  // Quanto uma sessão de aparelho espera a volta de quem caiu: a mesma carência do agente.
  static constexpr std::int64_t GracaNs = 75'000'000'000;
  // Fechamento que manda o agente voltar já, a outra instância ("reinício do serviço"): o
  // agente reconecta logo depois de qualquer queda, e este código diz por quê.
  static constexpr std::uint16_t FechoReconectar = 1012;
  static constexpr const char *TextoFalhaNoBanco = "Falha no servidor. Tente de novo em instantes.";

  Central(Banco &banco, Bloqueio &bloqueio, std::int64_t renovacoesSemConfirmar,
          Relogio relogio = {});

  // Trata o "ola" já apresentado (apresentacao.hpp). Devolve o número da ligação aceita, ou 0
  // quando recusada (a recusa já foi enfileirada no canal, que fica para fechar).
  std::uint64_t ola(std::shared_ptr<Canal> canal, const Apresentacao &a,
                    const std::string &endereco);
  void mensagem(std::uint64_t ligacao, std::string_view texto);
  void saiu(std::uint64_t ligacao);

  // Fim dos períodos pagos: renova ou encerra. Chamado a cada fração de segundo.
  void vencer();
  // Saldo mudado por fora (administração): manda "saldo" a quem está online.
  void sincronizar();

  // Contas desta instância (ela é o lar delas). Assumir carrega PCs, períodos e sessões de
  // aparelho, e a carência de quem está fora conta daí. Soltar fecha as sessões de controle da
  // conta (os agentes voltam e acham o lar novo) e esquece tudo dela, sem tocar no banco.
  void assumir(std::int64_t conta) { carregar(conta); }
  // Uma instância sozinha é o lar de tudo: sobe as contas com sessão guardada, como num reinício.
  void assumirGuardadas();
  void soltar(std::int64_t conta);
  bool possui(std::int64_t conta) const { return contas_.count(conta) != 0; }
  std::vector<std::int64_t> contas() const;
  // Outra instância mudou a sessão no banco: vale a guardada.
  void recarregar(const std::string &sessao);
  // A recusa de um login mudou no banco a sessão de uma conta que não é desta instância.
  std::function<void(std::int64_t conta, const std::string &sessao)> aoMudarSessaoAlheia;

  // Túneis.
  bool sessaoViva(const std::string &sessao) const { return sessoes_.count(sessao) != 0; }
  void tunelDoTecnico(const std::string &sessao, std::int64_t canal);
  std::function<void(const std::string &sessao)> aoEncerrarSessao;

  std::size_t ligacoes() const { return ligacoes_.size(); }
  // Parada da instância sozinha: cada sessão de controle fecha (os agentes voltam depois).
  void fecharTodas(std::uint16_t codigo, const std::string &motivo);

private:
  using Mensagem = protocolo::Mensagem;
  struct Ligacao {
    std::shared_ptr<Canal> canal;
    std::int64_t conta = 0;
    std::string no;
    std::string papel;
  };
  struct NoMem {
    std::string nome, papel, modo;
    std::int64_t ultimo = 0; // ns
    std::optional<std::vector<protocolo::Dispositivo>> dispositivos;
    std::uint64_t ligacao = 0; // 0: offline
  };
  struct ContaMem {
    std::map<std::string, NoMem> nos;
    std::map<std::pair<std::string, std::string>, std::int64_t> periodos; // (nó, aparelho)
    std::optional<protocolo::Saldo> saldoEnviado;
    std::int64_t desde = 0; // quem estava fora antes de a conta subir conta a carência daqui
  };
  using Chave = std::tuple<std::int64_t, std::string, std::string>; // conta, nó, aparelho

  ContaMem &carregar(std::int64_t conta);
  void gravarNo(std::int64_t conta, const std::string &id, const NoMem &n);
  void enviarNo(std::int64_t conta, const std::string &no, const Mensagem &m);
  void aviso(const Ligacao &l, std::string texto);

  void dispositivos(Ligacao &l, Mensagem &m);
  void conectar(Ligacao &l, const Mensagem &m);
  void estender(Ligacao &l, const Mensagem &m);
  void desconectar(Ligacao &l, const Mensagem &m);
  void esquecer(Ligacao &l, const Mensagem &m);
  void novoCodigo(Ligacao &l);
  void encerrar(Ligacao &l, const Mensagem &m);
  void falha(Ligacao &l, const Mensagem &m);

  // Sessão renovada já gravada: memória, período do aparelho, saldo e estado.
  void renovada(const SessaoGuardada &nova);
  // Outro processo no mesmo banco mexeu na sessão: vale a guardada (ou o fim dela).
  void adotar(const std::string &id);
  std::uint64_t recusarCredencial(const std::shared_ptr<Canal> &canal, const protocolo::Ola &o,
                                  const std::string &endereco);
  void encerrarSessao(const std::string &id);
  void encerrarSessoesDoNo(std::int64_t conta, const std::string &no);
  std::string nomeAparelho(std::int64_t conta, const std::string &no, const std::string &disp);
  bool online(std::int64_t conta, const std::string &no);
  // Há quanto tempo o nó está sem sessão de controle (0 quando online).
  std::int64_t foraHa(std::int64_t conta, const std::string &no, std::int64_t agora);
  std::optional<protocolo::Saldo> saldo(std::int64_t conta);
  std::optional<protocolo::InfoConta> infoConta(std::int64_t conta);

  // Envio agrupado: as mudanças de um tratamento saem num só "estado" por nó.
  void marcar(std::int64_t conta, const std::string &no = {});
  void marcarSaldo(std::int64_t conta) { saldosSujos_.insert(conta); }
  void descarregar();
  protocolo::No compor(std::int64_t conta, const std::string &id, const NoMem &n,
                       const ContaMem &cm, std::int64_t agora);

  Banco &banco_;
  Bloqueio &bloqueio_;
  std::int64_t renovacoes_;
  Relogio agora_;
  std::uint64_t proximaLigacao_ = 1;
  std::map<std::uint64_t, Ligacao> ligacoes_;
  std::map<std::int64_t, ContaMem> contas_;
  std::map<std::string, SessaoGuardada> sessoes_;
  std::map<Chave, std::string> emUso_;                  // aparelho → sessão
  std::map<std::int64_t, std::set<std::string>> sujos_; // conta → nós ("" = todos)
  std::set<std::int64_t> saldosSujos_;
};

// Validações dos textos vindos de fora.
bool noValido(std::string_view id);                    // 1 a 64 de [A-Za-z0-9_-]
bool textoValido(std::string_view t, std::size_t max); // sem caracteres de controle
bool sessaoValida(std::string_view sessao);            // 32 hex minúsculos
std::string exibirCodigo(const std::string &canonico);

} // namespace tavrel::servidor

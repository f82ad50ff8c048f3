// Camada de captura USB: lista os aparelhos, lê o descritor de configuração, tira um
// aparelho do sistema (Iniciar), faz transferências assíncronas e o devolve (Parar).
// Só C++ padrão: o backend do Windows inclui este cabeçalho e nada mais do projeto.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "comum/erro.hpp"
#include "usbdk/transferencia.hpp"

namespace tavrel::usbdk {

// Registro de identificação: DeviceID e InstanceID, 200 unidades UTF-16 cada, com zero final.
inline constexpr std::size_t TamanhoId = 800;
using IdDispositivo = std::array<std::uint8_t, TamanhoId>;

// Monta o registro a partir dos dois textos (ASCII) e lê um texto de volta.
IdDispositivo montarId(const std::string &deviceId, const std::string &instanceId);
std::string textoDoId(const IdDispositivo &id, std::size_t deslocamento);

// Velocidades como o UsbDk as informa.
inline constexpr std::uint64_t VelocidadeDesconhecida = 0;
inline constexpr std::uint64_t VelocidadeBaixa = 1;
inline constexpr std::uint64_t VelocidadeTotal = 2;
inline constexpr std::uint64_t VelocidadeAlta = 3;
inline constexpr std::uint64_t VelocidadeSuper = 4;

std::uint16_t le16(const std::uint8_t *p);

struct DescritorDispositivo {
  std::uint8_t Length = 0;
  std::uint8_t DescriptorType = 0;
  std::uint16_t BcdUSB = 0;
  std::uint8_t DeviceClass = 0;
  std::uint8_t DeviceSubClass = 0;
  std::uint8_t DeviceProtocol = 0;
  std::uint8_t MaxPacketSize0 = 0;
  std::uint16_t IDVendor = 0;
  std::uint16_t IDProduct = 0;
  std::uint16_t BcdDevice = 0;
  std::uint8_t Manufacturer = 0;
  std::uint8_t Product = 0;
  std::uint8_t SerialNumber = 0;
  std::uint8_t NumConfigurations = 0;
};

DescritorDispositivo decodificar(const std::array<std::uint8_t, 18> &bruto);

struct Info {
  std::string DeviceID;   // como USB\VID_1234&PID_5678
  std::string InstanceID; // número de série ou id derivado da porta
  std::uint64_t Porta = 0;
  std::uint64_t Velocidade = 0;
  DescritorDispositivo Descritor;
  std::array<std::uint8_t, 18> Bruto{};
  IdDispositivo id{}; // devolvido ao backend sem mudança

  // DeviceID, barra invertida, InstanceID.
  std::string IDWindows() const { return DeviceID + "\\" + InstanceID; }
};

// Monta um Info completo a partir dos textos, porta, velocidade e descritor bruto.
Info montarInfo(const std::string &deviceId, const std::string &instanceId, std::uint64_t porta,
                std::uint64_t velocidade, const std::array<std::uint8_t, 18> &bruto);

class Aparelho;

// Uma transferência iniciada num aparelho capturado. Esperar também a libera; Cancelar não faz
// nada depois disso.
class Transferencia : public Pendente, public std::enable_shared_from_this<Transferencia> {
protected:
  explicit Transferencia(std::shared_ptr<Aparelho> ap) : aparelho_(std::move(ap)) {}
  friend class Aparelho;
  // Libera a memória e o evento (uma vez) e tira a transferência do conjunto pendente.
  virtual void liberar() = 0;
  void sairDoConjunto();

  std::shared_ptr<Aparelho> aparelho_;
};

// Um aparelho capturado. A lógica comum (fechado, conjunto pendente, drenagem ao parar) fica
// aqui; cada backend faz a alocação, a submissão e a devolução ao sistema.
class Aparelho : public std::enable_shared_from_this<Aparelho> {
public:
  virtual ~Aparelho() = default;

  const Info &info() const { return info_; }
  std::string IDWindows() const { return info_.IDWindows(); }

  // Inicia uma transferência sem esperar por ela: não bloqueia no aparelho, só na trava curta
  // da submissão; de qualquer tarefa. Controle, bulk e interrupção; outro tipo é recusado antes
  // de chegar ao aparelho. Um erro quer dizer que nada foi submetido (tipo recusado, aparelho
  // sendo devolvido, falta de memória ou recusa do sistema) e não há conclusão a esperar; o que
  // acontece no aparelho (stall, cancelamento, aparelho arrancado) chega na Conclusao.
  Resultado<std::shared_ptr<Transferencia>> Enviar(TipoTransferencia tipo, std::uint8_t endpoint,
                                                   bool in, std::span<const std::uint8_t> dados,
                                                   std::size_t tamanho);
  // Devolve o aparelho: recusa novas transferências, cancela as pendentes, espera até 5 s
  // que saiam do conjunto e encerra a captura. Só a primeira chamada faz algo. Bloqueia (até
  // PrazoDrenagem e a devolução ao sistema); nunca de dentro de um AoConcluir. O erro é o da
  // devolução: o aparelho já não aceita nada de qualquer jeito.
  Erro Parar();

  // Operações de pipe síncronas: bloqueiam até o aparelho responder (ou o sistema desistir),
  // de qualquer tarefa menos a de um AoConcluir. Um erro quer dizer que o aparelho não fez a
  // operação; o texto traz a função e a razão do sistema.
  virtual Erro ResetPipe(std::uint8_t endpoint) = 0;
  virtual Erro SetAltsetting(int numInterface, int alternativa) = 0;
  virtual Erro ResetDevice() = 0;

  std::size_t QuantasPendentes();

  static constexpr std::chrono::milliseconds PrazoDrenagem{5000};
  static constexpr std::chrono::milliseconds PassoDrenagem{20};

protected:
  explicit Aparelho(Info info) : info_(std::move(info)) {}

  // Passos 1 a 5 da submissão: aloca e prepara, sem tocar o aparelho.
  virtual Resultado<std::shared_ptr<Transferencia>> preparar(TipoTransferencia tipo,
                                                             std::uint8_t endpoint, bool in,
                                                             std::span<const std::uint8_t> dados,
                                                             std::size_t tamanho) = 0;
  // Entrega ao aparelho, com mu_ tomada. Um erro recusa a transferência (que será liberada).
  virtual Erro submeter(Transferencia &t, bool in) = 0;
  // Devolve o aparelho ao sistema, depois da drenagem.
  virtual Erro pararCaptura() = 0;

private:
  friend class Transferencia;
  void retirar(Transferencia *t);

  Info info_;
  // Ordem das travas: mu_ antes de muPend_ e antes da trava de uma transferência.
  std::mutex mu_; // protege fechado_; tomada em cada submissão e em todo o Parar
  bool fechado_ = false;
  std::mutex muPend_;
  std::vector<std::shared_ptr<Transferencia>> pendentes_;
};

// Um backend de captura: nativo (libusb no Linux, UsbDkHelper.dll no Windows) ou simulado.
// Todas as operações podem ser chamadas de qualquer tarefa, ao mesmo tempo, e bloqueiam só o
// tempo de perguntar ao sistema (nunca esperam o usuário nem a rede).
class Backend {
public:
  virtual ~Backend() = default;
  // A biblioteca do sistema está presente; false quer dizer "UsbDk nao esta instalado".
  virtual bool Disponivel() = 0;
  // Os aparelhos plugados agora. Erro: a biblioteca falta ou a lista não pôde ser lida (nenhum
  // aparelho é um resultado vazio, não um erro).
  virtual Resultado<std::vector<Info>> Listar() = 0;
  // O descritor de configuração de número indice, sem capturar o aparelho. Erro: o aparelho
  // sumiu ou não tem essa configuração.
  virtual Resultado<std::vector<std::uint8_t>> DescritorConfiguracao(std::uint64_t indice,
                                                                     const Info &info) = 0;
  // Tira o aparelho do sistema (o driver dele se solta) para uso exclusivo. Erro: o aparelho
  // sumiu ou o sistema não o largou (outro programa o segura, falta permissão); o texto
  // é o que o usuário vê.
  virtual Resultado<std::shared_ptr<Aparelho>> Iniciar(const Info &info) = 0;
};

// O backend nativo da plataforma (um só por processo).
Backend &backendNativo();

// Escolha do backend: simulado quando TAVREL_USB_SIMULADO=1 ou quando pedido por usarSimulado.
void usarSimulado(bool ligado);
bool usandoSimulado();
Backend &backend();

// Atalhos para o backend escolhido.
bool Disponivel();
Resultado<std::vector<Info>> Listar();
Resultado<std::vector<std::uint8_t>> DescritorConfiguracao(std::uint64_t indice, const Info &info);
Resultado<std::shared_ptr<Aparelho>> Iniciar(const Info &info);

} // namespace tavrel::usbdk

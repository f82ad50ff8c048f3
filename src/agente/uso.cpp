// Lado do técnico: faz o aparelho remoto aparecer neste PC pelo cliente USB/IP local.
#include <charconv>
#include <optional>
#include <regex>
#include <vector>

#include "agente/uso.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "agente/tunel.hpp"
#include "agente/usbiplocal.hpp"
#include "comum/log.hpp"
#include "comum/texto.hpp"
#include "usbenum/usbenum.hpp"

namespace tavrel::agente {

using namespace std::chrono_literals;
using protocolo::Mensagem;
namespace tipos = protocolo::tipos;

namespace {

// %q: entre aspas, com os caracteres especiais escapados.
std::string citado(const std::string &s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += char(c);
    } else if (c == '\n') {
      r += "\\n";
    } else if (c == '\t') {
      r += "\\t";
    } else if (c < 0x20) {
      r += fmt::format("\\x{:02x}", c);
    } else {
      r += char(c);
    }
  }
  return r + "\"";
}

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto comErro = asio::as_tuple(asio::use_awaitable);

// Leituras grandes da ferramenta: com muitas transferências em voo, o que chegou vai numa só
// escrita no fluxo.
constexpr std::size_t TamanhoLeitura = std::size_t{256} << 10;
// Depois do fim do fluxo, o que ainda veio dele tem esse prazo para chegar à ferramenta.
constexpr Duracao LimiteEscoar = 5s;

#ifdef _WIN32
// O usbip.exe é iniciado com herança de handles: a escuta e as conexões não vão junto.
void semHeranca(SOCKET s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}
#endif

// O que chega do fluxo para a ferramenta, só na linha: o transporte do túnel entrega nela, e a
// entrega direta põe aqui (em ordem) o que a escrita tira. Não prende o fluxo nem o socket.
struct Chegada {
  std::vector<std::uint8_t> bytes;
  // Uma escrita no socket em curso: ela leva também o que chegar enquanto escreve; depois de
  // uma falha, fica marcada.
  bool escrevendo = false;
};

// Uma conexão da ferramenta ligada ao seu fluxo, na linha. A corrotina de servir lê a ferramenta;
// a que escreve nela nasce com bytes a escrever e vive enquanto os houver. O que se dá ao fluxo
// só guarda referências fracas à ponte; o que vai para a linha a prende.
class Ponte : public std::enable_shared_from_this<Ponte> {
public:
  Ponte(tcp::socket s, std::shared_ptr<retomavel::Fluxo> f, asio::io_context &ioc)
      : ex_(ioc.get_executor()), socket_(std::move(s)), fluxo_(std::move(f)), liberado_(ioc),
        escrita_(ioc), prazoFim_(ioc) {}
  Ponte(const Ponte &) = delete;
  Ponte &operator=(const Ponte &) = delete;
  // Sem o fim normal (a linha acabou antes): o fluxo acaba junto.
  ~Ponte() { fluxo_->Close(); }

  // Antes da discagem: com a entrega direta ligada, nenhum byte fica para Read.
  void ligar() {
    std::weak_ptr<Ponte> w = weak_from_this();
    fluxo_->EntregarDireto(
        [c = chegada_](std::span<const std::uint8_t> b) -> std::size_t {
          c->bytes.insert(c->bytes.end(), b.begin(), b.end());
          return b.size();
        },
        // No fim da remessa: sem escrita em curso, começa uma.
        [c = chegada_, w](const Conexao::Escrita &) {
          if (c->escrevendo || c->bytes.empty())
            return;
          c->escrevendo = true;
          if (auto p = w.lock())
            asio::co_spawn(p->ex_, escrever(p), asio::detached);
        });
    fluxo_->AoEncerrar([w](const Erro &) {
      if (auto p = w.lock())
        asio::post(p->ex_, [p] { p->encerrou(); });
    });
  }

  // Da ferramenta para o fluxo, até a leitura falhar (o socket fecha no fim) ou o fluxo acabar;
  // depois, espera a escrita acabar.
  static asio::awaitable<void> daFerramenta(std::shared_ptr<Ponte> eu) {
    std::vector<std::uint8_t> buf(TamanhoLeitura);
    for (;;) {
      auto [ec, n] = co_await eu->socket_.async_read_some(asio::buffer(buf), comErro);
      if (ec || !eu->fluxo_->EscreverSemEsperar(std::span(buf.data(), n)))
        break;
      // Acima do limite de pendentes, só lê de novo quando o fluxo liberar (ou acabar).
      eu->livre_ = false;
      eu->registrando_ = true;
      eu->fluxo_->AoLiberar([w = std::weak_ptr(eu)] {
        if (auto p = w.lock())
          p->liberou();
      });
      eu->registrando_ = false;
      if (!eu->livre_) {
        eu->liberado_.expires_at(asio::steady_timer::time_point::max());
        co_await eu->liberado_.async_wait(comErro);
      }
    }
    eu->fluxo_->Close();
    while (!eu->escritaAcabou_) {
      eu->escrita_.expires_at(asio::steady_timer::time_point::max());
      co_await eu->escrita_.async_wait(comErro);
    }
  }

  // Os dois sentidos acabaram. Ninguém que a entrega direta espere está preso aqui.
  void desligar() {
    fluxo_->EntregarDireto(nullptr, nullptr);
    fluxo_->Close();
    prazoFim_.cancel();
    fecharSocket();
  }

private:
  // Com a vez de escrever: manda em ordem o que chegou até não haver mais. Depois do fim do
  // fluxo, a última volta fecha o socket.
  static asio::awaitable<void> escrever(std::shared_ptr<Ponte> eu) {
    auto &c = *eu->chegada_;
    auto &lote = eu->lote_;
    for (;;) {
      lote.swap(c.bytes);
      if (lote.empty()) {
        c.escrevendo = false;
        break;
      }
      auto [ec, n] = co_await asio::async_write(eu->socket_, asio::buffer(lote), comErro);
      lote.clear();
      if (ec) {
        eu->fluxo_->Close(); // a ferramenta sumiu; a vez fica tomada
        eu->acabarEscrita();
        co_return;
      }
    }
    if (eu->fim_)
      eu->acabarEscrita();
  }

  // A escrita acabou de vez: fecha o socket (a leitura sai) e avisa quem espera.
  void acabarEscrita() {
    escritaAcabou_ = true;
    fecharSocket();
    escrita_.cancel();
  }

  // AoLiberar: na hora (dentro do registro, na linha) ou depois, na linha que trouxe a
  // confirmação ou o fim.
  void liberou() {
    if (!ex_.running_in_this_thread()) {
      asio::post(ex_, [p = shared_from_this()] { p->liberado_.cancel(); });
    } else if (registrando_) {
      livre_ = true;
    } else {
      liberado_.cancel();
    }
  }

  // Na linha, depois do fim do fluxo: a escrita escoa o que ele entregou e fecha, com prazo.
  void encerrou() {
    if (fim_ || escritaAcabou_)
      return; // a escrita já acabou (uma falha) antes de o aviso chegar
    fim_ = true;
    if (!chegada_->escrevendo) {
      acabarEscrita();
      return;
    }
    prazoFim_.expires_after(LimiteEscoar);
    prazoFim_.async_wait([p = shared_from_this()](error_code ec) {
      if (!ec)
        p->fecharSocket();
    });
  }

  void fecharSocket() {
    error_code ec;
    socket_.close(ec);
  }

  const asio::io_context::executor_type ex_;
  // Daqui em diante, só na linha.
  tcp::socket socket_;
  const std::shared_ptr<retomavel::Fluxo> fluxo_;
  const std::shared_ptr<Chegada> chegada_ = std::make_shared<Chegada>();
  std::vector<std::uint8_t> lote_; // da escrita em curso; guarda a capacidade entre as vezes
  asio::steady_timer liberado_;    // a leitura espera o fluxo liberar
  asio::steady_timer escrita_;     // a leitura, no fim, espera a escrita acabar
  asio::steady_timer prazoFim_;    // do escoamento depois do fim
  bool fim_ = false;               // o fluxo acabou
  bool escritaAcabou_ = false;     // nada mais vai para a ferramenta
  bool registrando_ = false;       // dentro do AoLiberar
  bool livre_ = false;             // AoLiberar rodou na hora
};

} // namespace

// Só a linha mexe no aceitador. As corrotinas prendem o Uso enquanto rodam.
struct Uso::Escuta {
  explicit Escuta(asio::io_context &ioc) : aceitador(ioc), esperaPid(ioc), esperaDono(ioc) {}
  tcp::acceptor aceitador;
  // A conexão que chega antes do pid da ferramenta espera aqui (até 2 s); o pid a solta.
  asio::steady_timer esperaPid;
  // O dono de uma conexão aceita, consultado fora da linha: a resposta solta esta espera.
  asio::steady_timer esperaDono;
  std::optional<Resultado<std::uint32_t>> dono;

  // Aceita as conexões da ferramenta até o aceitador fechar.
  static asio::awaitable<void> aceitar(std::shared_ptr<Uso> eu, std::shared_ptr<Escuta> e);
  // O processo dono da conexão s. A consulta lê a tabela de conexões do sistema (o /proc no
  // Linux; no Wine, segundos sob carga): roda numa tarefa, e a linha segue.
  static asio::awaitable<Resultado<std::uint32_t>>
  donoDe(std::shared_ptr<Uso> eu, std::shared_ptr<Escuta> e, const tcp::socket &s);
  // Uma conexão aceita: o túnel do canal, até os dois sentidos acabarem.
  static asio::awaitable<void> servir(std::shared_ptr<Uso> eu, tcp::socket s, std::int64_t canal);
};

std::shared_ptr<Uso> Uso::Novo(ServicosAgente &agente, std::string sessao, std::string no,
                               std::string dispositivo, Opcoes opcoes) {
  return std::shared_ptr<Uso>(
      new Uso(agente, std::move(sessao), std::move(no), std::move(dispositivo), std::move(opcoes)));
}

Uso::Uso(ServicosAgente &agente, std::string sessao, std::string no, std::string dispositivo,
         Opcoes opcoes)
    : agente_(agente), sessao_(std::move(sessao)), no_(std::move(no)),
      dispositivo_(std::move(dispositivo)), opcoes_(std::move(opcoes)) {}

void Uso::falhar(const Erro &e) {
  logf("nao foi possivel plugar {}: {}", dispositivo_, e.texto());
  agente_.avisar(e.texto());
  (void)agente_.mandar(
      Mensagem{.Tipo = tipos::Desconectar, .No = no_, .Dispositivo = dispositivo_});
}

void Uso::plugar() {
  std::error_code ec;
  if (std::filesystem::status(caminhoUsbip(), ec).type() == std::filesystem::file_type::not_found ||
      ec)
    return falhar(Erro("o driver usbip-win2 nao esta instalado neste PC"));
  // Antes do attach: com ele o driver conecta na hora.
  auto escuta = escutar();
  if (!escuta)
    return falhar(escuta.erro());
  const std::uint16_t tcp = *escuta;
  if (tcp == 0)
    return; // parado

  auto aoIniciar = [eu = shared_from_this()](int pid) { eu->clienteIniciado(pid); };
  std::string serie = serieUsbip(dispositivo_);
  Execucao r = comandoUsbip(argumentosAttach(tcp, serie), aoIniciar);
  if (r.erro && !serie.empty() && r.saida.find("--serial") != std::string::npos)
    r = comandoUsbip(argumentosAttach(tcp, ""), aoIniciar);
  completarSaidaAttach(r, tcp);
  static const std::regex padrao("port (\\d+)");
  std::smatch m;
  int porta = 0;
  // A saída vem de outro programa: um número que não cabe num int conta como não reconhecido.
  bool reconhecida =
      !r.erro && std::regex_search(r.saida, m, padrao) &&
      std::from_chars(&*m[1].first, &*m[1].first + m[1].length(), porta).ec == std::errc();
  if (!reconhecida) {
    fecharEscuta();
    if (r.saida.find("VHCI device not found") != std::string::npos)
      return falhar(Erro("o driver do técnico (usbip-win2) não está carregado neste PC: rode o "
                         "instalador do técnico e reinicie o computador"));
    return falhar(Erro("usbip-win2 recusou: " + aparar(r.saida)));
  }
  bool parado;
  {
    std::lock_guard trava(mu_);
    parado = parado_;
    if (!parado)
      porta_ = porta;
  }
  if (parado)
    return detachUsbip(porta);
  logf("aparelho {} plugado na porta virtual {}", dispositivo_, porta);
  agente_.rodar([eu = shared_from_this()](std::stop_token t) { eu->verificarNoWindows(t); });
}

void Uso::clienteIniciado(int pid) {
  pidCliente_ = pid;
  clienteIniciado_.disparar();
  std::shared_ptr<Escuta> e;
  {
    std::lock_guard trava(mu_);
    e = escuta_.lock();
  }
  if (e)
    agente_.linha().postar([e] { e->esperaPid.cancel(); });
}

Resultado<std::uint16_t> Uso::escutar() {
  Resultado<std::uint16_t> r = std::uint16_t{0};
  bool rodou = agente_.linha().rodarNela([&] {
    std::unique_lock trava(mu_);
    if (parado_)
      return;
    auto e = std::make_shared<Escuta>(agente_.linha().contexto());
    auto &a = e->aceitador;
    error_code ec;
    a.open(tcp::v4(), ec);
#ifdef _WIN32
    // Ninguém mais pode escutar a mesma porta (o padrão do Windows deixaria com SO_REUSEADDR).
    if (!ec) {
      semHeranca(a.native_handle());
      BOOL um = TRUE;
      if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<const char *>(&um), sizeof um) != 0)
        ec = error_code(WSAGetLastError(), asio::error::get_system_category());
    }
#endif
    if (!ec)
      a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec)
      a.listen(16, ec);
    tcp::endpoint fim;
    if (!ec)
      fim = a.local_endpoint(ec);
    if (ec) {
      r = Erro("escuta local: " + ec.message());
      return;
    }
    r = fim.port();
    escuta_ = e;
    trava.unlock();
    asio::co_spawn(agente_.linha().contexto(), Escuta::aceitar(shared_from_this(), e),
                   asio::detached);
  });
  if (!rodou)
    return Erro("a linha de E/S do agente terminou");
  return r;
}

void Uso::fecharEscuta() {
  std::weak_ptr<Escuta> w;
  {
    std::lock_guard trava(mu_);
    w = escuta_;
  }
  if (w.expired())
    return;
  agente_.linha().rodarNela([&] {
    if (auto e = w.lock()) {
      error_code ec;
      e->aceitador.close(ec);
      e->esperaPid.cancel();
    }
  });
}

asio::awaitable<void> Uso::Escuta::aceitar(std::shared_ptr<Uso> eu, std::shared_ptr<Escuta> e) {
  auto &ioc = eu->agente_.linha().contexto();
  for (;;) {
    auto [ec, s] = co_await e->aceitador.async_accept(comErro);
    if (ec) {
      if (ec != asio::error::operation_aborted)
        logf("escuta local do aparelho {}: {}", eu->dispositivo_, ec.message());
      co_return;
    }
#ifdef _WIN32
    semHeranca(s.native_handle());
#endif
    // O pid da ferramenta chega logo depois de ela começar; a conexão pode chegar antes. A espera
    // não para a linha.
    // O sinal dispara antes do cancelamento postado: visto apagado aqui, o cancelamento vem
    // depois desta espera.
    if (!eu->clienteIniciado_.disparado()) {
      e->esperaPid.expires_after(2s);
      co_await e->esperaPid.async_wait(comErro);
    }
    auto pid = co_await donoDe(eu, e, s);
    const int iniciado = eu->pidCliente_;
    if (!pid ||
        !(eu->opcoes_.aceitar ? eu->opcoes_.aceitar(*pid, iniciado) : donoAceito(*pid, iniciado))) {
      logf("conexao local RECUSADA no aparelho {} (pid {}, {})", eu->dispositivo_, pid ? *pid : 0,
           pid ? "<nil>" : pid.erro().texto());
      error_code ec;
      s.close(ec);
      continue;
    }
    std::int64_t canal = ++eu->canais_;
    asio::co_spawn(ioc, servir(eu, std::move(s), canal), asio::detached);
  }
}

asio::awaitable<Resultado<std::uint32_t>>
Uso::Escuta::donoDe(std::shared_ptr<Uso> eu, std::shared_ptr<Escuta> e, const tcp::socket &s) {
  error_code el, er;
  auto local = s.local_endpoint(el);
  auto remoto = s.remote_endpoint(er);
  if (el || er)
    co_return Erro("conexao sem enderecos");
  // A tarefa só vê a escuta de forma fraca, e volta pela linha: pode viver mais que as duas.
  e->dono.reset();
  eu->agente_.rodar([fraca = std::weak_ptr(e), postar = eu->agente_.linha().postarDeFora(),
                     dono = eu->opcoes_.dono, portaLocal = local.port(),
                     portaRemota = remoto.port()](std::stop_token) {
    auto r = dono(portaLocal, portaRemota);
    postar([fraca, r = std::move(r)]() mutable {
      if (auto e = fraca.lock()) {
        e->dono = std::move(r);
        e->esperaDono.cancel();
      }
    });
  });
  while (!e->dono) {
    e->esperaDono.expires_at(asio::steady_timer::time_point::max());
    co_await e->esperaDono.async_wait(comErro);
  }
  co_return std::move(*e->dono);
}

asio::awaitable<void> Uso::Escuta::servir(std::shared_ptr<Uso> eu, tcp::socket s,
                                          std::int64_t canal) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  auto f = retomavel::Fluxo::Novo(ToleranciaTunel, {}, &eu->agente_.linha());
  auto p = std::make_shared<Ponte>(std::move(s), f, eu->agente_.linha().contexto());
  {
    std::lock_guard trava(eu->mu_);
    eu->fluxos_.insert(f);
  }
  p->ligar();
  manterFluxo(
      eu->agente_.linha(), f, canal, "tecnico",
      [eu, canal](std::stop_token parar, AoDiscarTunel pronto) {
        eu->agente_.discarTunel(eu->sessao_, canal, "tecnico", std::move(parar), std::move(pronto));
      },
      eu->agente_.parada());
  co_await Ponte::daFerramenta(p);
  p->desligar();
  std::lock_guard trava(eu->mu_);
  eu->fluxos_.erase(f);
}

void Uso::verificarNoWindows(std::stop_token parar) {
  static const std::regex padrao("VID_([0-9A-F]{4})&PID_([0-9A-F]{4})", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(dispositivo_, m, padrao))
    return;
  const std::string vid = m[1], pid = m[2];
  usbenum::ResultadoVirtual r;
  for (int tentativa = 0; tentativa < 2; ++tentativa) {
    if (!dormir(opcoes_.esperaVerificar, parar))
      return;
    {
      std::lock_guard trava(mu_);
      if (parado_)
        return;
    }
    r = opcoes_.verificar(vid, pid);
    if (r.encontrado && r.problema == 0)
      return;
  }
  std::string relatorio = fmt::format("aparelho {} (VID {} PID {})\n", dispositivo_, vid, pid);
  if (r.encontrado) {
    for (const auto &n : r.nos)
      relatorio += fmt::format("no {} · {} · classe {} · driver {} · problema {}\n", n.ID,
                               citado(n.Nome), n.Classe, n.Driver, n.Problema);
    agente_.avisar(
        fmt::format("O Windows deste PC não conseguiu iniciar o aparelho (código {}). Um "
                    "diagnóstico foi enviado para análise.",
                    r.problema));
  } else {
    relatorio += "nenhum no virtual com esse VID/PID apareceu no Windows em 20 s\n";
    agente_.avisar(
        "O aparelho não apareceu no Windows deste PC. Um diagnóstico foi enviado para análise.");
  }
  agente_.enviarDiagnostico("aparelho virtual com problema (lado do tecnico)", relatorio);
}

void Uso::parar() {
  int porta;
  {
    std::lock_guard trava(mu_);
    parado_ = true;
    porta = porta_;
  }
  if (porta > 0)
    detachUsbip(porta);
  fecharEscuta();
  logf("aparelho {} desplugado deste PC", dispositivo_);
}

std::vector<Duracao> Uso::latencias() const {
  std::lock_guard trava(mu_);
  return latenciasDe(fluxos_);
}

int Uso::porta() const {
  std::lock_guard trava(mu_);
  return porta_;
}

std::size_t Uso::tuneis() const {
  std::lock_guard trava(mu_);
  return fluxos_.size();
}

void detachUsbip(int porta) {
  Execucao r = comandoUsbip(argumentosDetach(porta));
  if (r.erro)
    logf("usbip detach: {} {}", r.erro.texto(), r.saida);
}

} // namespace tavrel::agente

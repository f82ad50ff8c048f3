// Lado do técnico: faz o aparelho remoto aparecer neste PC pelo cliente USB/IP local.
#include <charconv>
#include <regex>
#include <vector>

#include "agente/uso.hpp"

#include "agente/donotcp.hpp"
#include "agente/paraferramenta.hpp"
#include "agente/tunel.hpp"
#include "agente/usbiplocal.hpp"
#include "comum/log.hpp"
#include "comum/tarefas.hpp"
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

// Copia tudo de origem para destino até a leitura ou a escrita falhar.
// Leituras grandes: com muitas transferências em voo, o que chegou vai numa só escrita.
void copiar(Conexao &origem, Conexao &destino) {
  std::vector<std::uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = origem.Read(buf);
    if (!n || !destino.Write(std::span(buf.data(), *n)))
      return;
  }
}

} // namespace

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
  auto escuta = usbip::EscutaTCP::Abrir(0);
  if (!escuta)
    return falhar(escuta.erro());
  std::shared_ptr<usbip::EscutaTCP> l = std::move(*escuta);
  {
    std::lock_guard trava(mu_);
    if (parado_) {
      l->Fechar();
      return;
    }
    escuta_ = l;
  }
  // Antes do attach: com ele o driver conecta na hora.
  agente_.rodar([eu = shared_from_this(), l](std::stop_token) { eu->aceitarLocal(l); });

  auto aoIniciar = [eu = shared_from_this()](int pid) { eu->clienteIniciado(pid); };
  std::string serie = serieUsbip(dispositivo_);
  Execucao r = comandoUsbip(argumentosAttach(l->Porta(), serie), aoIniciar);
  if (r.erro && !serie.empty() && r.saida.find("--serial") != std::string::npos)
    r = comandoUsbip(argumentosAttach(l->Porta(), ""), aoIniciar);
  completarSaidaAttach(r, l->Porta());
  static const std::regex padrao("port (\\d+)");
  std::smatch m;
  int porta = 0;
  // A saída vem de outro programa: um número que não cabe num int conta como não reconhecido.
  bool reconhecida =
      !r.erro && std::regex_search(r.saida, m, padrao) &&
      std::from_chars(&*m[1].first, &*m[1].first + m[1].length(), porta).ec == std::errc();
  if (!reconhecida) {
    l->Fechar();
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
}

void Uso::aceitarLocal(const std::shared_ptr<usbip::EscutaTCP> &l) {
  for (;;) {
    auto aceita = l->Aceitar();
    if (!aceita)
      return;
    std::shared_ptr<usbip::ConexaoTCP> c = std::move(*aceita);
    // O pid da ferramenta chega logo depois de ela começar; a conexão pode chegar antes.
    clienteIniciado_.esperar(2s);
    auto pid = pidDaConexao(c->PortaLocal(), c->PortaRemota());
    if (!pid || !donoAceito(*pid, pidCliente_)) {
      logf("conexao local RECUSADA no aparelho {} (pid {}, {})", dispositivo_, pid ? *pid : 0,
           pid ? "<nil>" : pid.erro().texto());
      c->Close();
      continue;
    }
    std::int64_t canal = ++canais_;
    agente_.rodar(
        [eu = shared_from_this(), c, canal](std::stop_token) { eu->tunelLocal(c, canal); });
  }
}

void Uso::tunelLocal(std::shared_ptr<usbip::ConexaoTCP> c, std::int64_t canal) {
  auto f = retomavel::Fluxo::Novo(ToleranciaTunel, {}, &agente_.linha());
  {
    std::lock_guard trava(mu_);
    fluxos_.insert(f);
  }
  manterFluxo(
      agente_.linha(), f, canal, "tecnico",
      [eu = shared_from_this(), canal](std::stop_token p, AoDiscarTunel pronto) {
        eu->agente_.discarTunel(eu->sessao_, canal, "tecnico", std::move(p), std::move(pronto));
      },
      agente_.parada());
  auto para = std::make_shared<ParaFerramenta>(c);
  f->EntregarDireto(
      [para](std::span<const std::uint8_t> b) -> std::size_t {
        para->por(b, false);
        return b.size();
      },
      [para](const Conexao::Escrita &) { para->tentar(); });
  // Um grupo para cada sentido: a escrita na ferramenta acaba antes de a conexão fechar. Elas
  // prendem só o que usam, então uma que passe do limite não usa nada desta função.
  Tarefas copia, escritor;
  copia.rodar([c, f](std::stop_token) {
    copiar(*c, *f);
    f->Close();
  });
  // Uma falha de escrita na ferramenta encerra o fluxo, como a da cópia no outro sentido.
  escritor.rodar([para, f](std::stop_token) {
    if (!para->escrever())
      f->Close();
  });
  // Com a entrega direta, Read só traz o que chegou antes dela (ou enquanto havia bytes na
  // mão), e o fim do fluxo.
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = f->Read(buf);
    if (!n)
      break;
    para->por(std::span(buf.data(), *n), true);
  }
  {
    std::lock_guard trava(mu_);
    fluxos_.erase(f);
  }
  f->Close();
  f->EntregarDireto(nullptr, nullptr);
  para->terminar();
  escritor.terminar(Tarefas::LimitePadrao);
  c->Close();
  copia.terminar(Tarefas::LimitePadrao);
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
  std::shared_ptr<usbip::EscutaTCP> l;
  {
    std::lock_guard trava(mu_);
    parado_ = true;
    porta = porta_;
    l = escuta_;
  }
  if (porta > 0)
    detachUsbip(porta);
  if (l)
    l->Fechar();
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

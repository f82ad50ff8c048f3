// Lado do técnico: faz o aparelho remoto aparecer neste PC pelo cliente USB/IP local.
#include <charconv>
#include <regex>
#include <thread>
#include <vector>

#include "agente/agente.hpp"
#include "agente/donotcp.hpp"
#include "agente/paraferramenta.hpp"
#include "agente/tunel.hpp"
#include "agente/usbiplocal.hpp"
#include "comum/fio.hpp"
#include "comum/log.hpp"
#include "comum/texto.hpp"
#include "usbenum/usbenum.hpp"

namespace tavrel::agente {

using namespace std::chrono_literals;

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

void Agente::comecarUso(const std::string &sessao, const std::string &no,
                        const std::string &dispositivo) {
  auto u = std::make_shared<Uso>();
  u->sessao = sessao;
  u->no = no;
  u->dispositivo = dispositivo;
  guardar(sessao, u);
  auto falhar = [&](const Erro &e) {
    logf("nao foi possivel plugar {}: {}", dispositivo, e.texto());
    avisar(e.texto());
    (void)Desconectar(no, dispositivo);
  };
  std::error_code ec;
  if (std::filesystem::status(caminhoUsbip(), ec).type() == std::filesystem::file_type::not_found ||
      ec)
    return falhar(Erro("o driver usbip-win2 nao esta instalado neste PC"));
  auto escuta = usbip::EscutaTCP::Abrir(0);
  if (!escuta)
    return falhar(escuta.erro());
  std::shared_ptr<usbip::EscutaTCP> l = std::move(*escuta);
  {
    std::lock_guard trava(u->mu);
    if (u->parado) {
      l->Fechar();
      return;
    }
    u->escuta = l;
  }
  emSegundoPlano([this, u, l] { aceitarLocal(u, l); });

  auto aoIniciar = [u](int pid) {
    u->pidCliente = pid;
    u->clienteIniciado.disparar();
  };
  std::string serie = serieUsbip(dispositivo);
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
    std::lock_guard trava(u->mu);
    parado = u->parado;
    if (!parado)
      u->porta = porta;
  }
  if (parado)
    return detachUsbip(porta);
  logf("aparelho {} plugado na porta virtual {}", dispositivo, porta);
  emSegundoPlano([this, u] { verificarNoWindows(u, u->dispositivo); });
}

void Agente::aceitarLocal(const std::shared_ptr<Uso> &u,
                          const std::shared_ptr<usbip::EscutaTCP> &l) {
  for (;;) {
    auto aceita = l->Aceitar();
    if (!aceita)
      return;
    std::shared_ptr<usbip::ConexaoTCP> c = std::move(*aceita);
    // O pid da ferramenta chega logo depois de ela começar; a conexão pode chegar antes.
    u->clienteIniciado.esperar(2s);
    auto pid = pidDaConexao(c->PortaLocal(), c->PortaRemota());
    if (!pid || !donoAceito(*pid, u->pidCliente)) {
      logf("conexao local RECUSADA no aparelho {} (pid {}, {})", u->dispositivo, pid ? *pid : 0,
           pid ? "<nil>" : pid.erro().texto());
      c->Close();
      continue;
    }
    std::int64_t canal = ++u->canais;
    emSegundoPlano([this, u, c, canal] { tunelLocal(u, c, canal); });
  }
}

void Agente::tunelLocal(const std::shared_ptr<Uso> &u, std::shared_ptr<usbip::ConexaoTCP> c,
                        std::int64_t canal) {
  auto f = retomavel::Fluxo::Novo(ToleranciaTunel);
  {
    std::lock_guard trava(u->mu);
    u->fluxos.insert(f);
  }
  auto cfg = cfg_;
  const std::string sessao = u->sessao;
  tarefas_.rodar([eu = shared_from_this(), f, sessao, canal, cfg](std::stop_token parar) {
    manterFluxo(
        f, canal, "tecnico",
        [&](std::stop_token p) { return dialTunel(*cfg, sessao, canal, "tecnico", std::move(p)); },
        parar);
  });
  auto para = std::make_shared<ParaFerramenta>(c);
  f->EntregarDireto(
      [para](std::span<const std::uint8_t> b) -> std::size_t {
        para->por(b, false);
        return b.size();
      },
      [para] { para->tentar(); });
  std::thread copia(noFio([c, f] {
    copiar(*c, *f);
    f->Close();
  }));
  // Uma falha de escrita na ferramenta encerra o fluxo, como a da cópia no outro sentido.
  std::thread escritor(noFio([para, f] {
    if (!para->escrever())
      f->Close();
  }));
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
    std::lock_guard trava(u->mu);
    u->fluxos.erase(f);
  }
  f->Close();
  f->EntregarDireto(nullptr, nullptr);
  para->terminar();
  escritor.join();
  c->Close();
  copia.join();
}

void Agente::verificarNoWindows(const std::shared_ptr<Uso> &u, const std::string &dispositivo) {
  static const std::regex padrao("VID_([0-9A-F]{4})&PID_([0-9A-F]{4})", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(dispositivo, m, padrao))
    return;
  const std::string vid = m[1], pid = m[2];
  usbenum::ResultadoVirtual r;
  for (int tentativa = 0; tentativa < 2; ++tentativa) {
    if (!dormir(prazos_.verificarVirtual, tarefas_.parada()))
      return;
    {
      std::lock_guard trava(u->mu);
      if (u->parado)
        return;
    }
    r = VerificarVirtual(vid, pid);
    if (r.encontrado && r.problema == 0)
      return;
  }
  std::string relatorio = fmt::format("aparelho {} (VID {} PID {})\n", dispositivo, vid, pid);
  if (r.encontrado) {
    for (const auto &n : r.nos)
      relatorio += fmt::format("no {} · {} · classe {} · driver {} · problema {}\n", n.ID,
                               citado(n.Nome), n.Classe, n.Driver, n.Problema);
    avisar(fmt::format("O Windows deste PC não conseguiu iniciar o aparelho (código {}). Um "
                       "diagnóstico foi enviado para análise.",
                       r.problema));
  } else {
    relatorio += "nenhum no virtual com esse VID/PID apareceu no Windows em 20 s\n";
    avisar("O aparelho não apareceu no Windows deste PC. Um diagnóstico foi enviado para análise.");
  }
  enviarDiagnostico("aparelho virtual com problema (lado do tecnico)", relatorio);
}

void Agente::pararUso(const std::string &sessao) {
  auto u = tirarUso(sessao);
  if (!u)
    return;
  int porta;
  std::shared_ptr<usbip::EscutaTCP> l;
  {
    std::lock_guard trava(u->mu);
    u->parado = true;
    porta = u->porta;
    l = u->escuta;
  }
  if (porta > 0)
    detachUsbip(porta);
  if (l)
    l->Fechar();
  logf("aparelho {} desplugado deste PC", u->dispositivo);
}

void detachUsbip(int porta) {
  Execucao r = comandoUsbip(argumentosDetach(porta));
  if (r.erro)
    logf("usbip detach: {} {}", r.erro.texto(), r.saida);
}

} // namespace tavrel::agente

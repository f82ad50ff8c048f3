// tavrel-agente: o mesmo agente do programa, sem janela. Para testes de integração, a
// demonstração e depuração. Comandos opcionais chegam pela entrada padrão, um por linha.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "agente/agente.hpp"
#include "agente/config.hpp"
#include "comum/alocador.hpp"
#include "comum/log.hpp"
#include "comum/tarefas.hpp"
#include "plataforma.hpp"

using namespace tavrel;
using namespace tavrel::agente;

namespace {

const char *const TextoUso = R"(uso: tavrel-agente (--cliente | --tecnico) [opcoes]
  --pasta DIR            pasta das configuracoes (padrao: a do usuario)
  --servidor URL         endereco wss do servidor, gravado na configuracao
  --usb-simulado         aparelhos USB simulados (o mesmo que TAVREL_USB_SIMULADO=1)
  --estado               escreve cada estado empurrado como uma linha JSON na saida padrao
  --digest-certificado H SHA-256 (64 hex) do certificado do servidor a fixar
  --graca SEGUNDOS       quanto as sessoes de aparelho esperam a volta do servidor (padrao 75)
comandos pela entrada padrao (resposta: {"comando":...,"erro":...}):
  entrar SERVIDOR EMAIL SENHA | sair | codigo CODIGO | encerrar-atendimento
  conectar NO DISP | continuar NO DISP | desconectar NO DISP | esquecer NO | novo-codigo
  encerrar-cliente NO | bloquear DISP 0|1 | reconectar | diagnostico MOTIVO TEXTO
)";

// State lines come from the agent's callback and replies from the input task, so both go through
// this lock to keep each JSON line whole.
std::mutex muSaida;

// The flush matters when stdout is a pipe: without it a line could sit in the buffer while the
// reader waits for it.
void escreverLinha(const std::string &linha) {
  std::lock_guard trava(muSaida);
  std::cout << linha << '\n' << std::flush;
}

// Splits the line on whitespace into a command and up to three arguments. Missing arguments stay
// empty strings and are passed on as such, so checking them is left to the agent's methods.
Erro executarComando(Agente &a, const std::string &linha) {
  std::istringstream in(linha);
  std::string cmd, x, y, z;
  in >> cmd >> x >> y >> z;
  if (cmd == "entrar")
    return a.Entrar(x, y, z, "");
  // The comma runs the call for its effect, then yields an empty Erro, which counts as success.
  if (cmd == "sair")
    return a.Sair(), Erro();
  if (cmd == "codigo")
    return a.DefinirCodigo(x);
  if (cmd == "encerrar-atendimento")
    return a.EncerrarAtendimento(), Erro();
  if (cmd == "conectar")
    return a.Conectar(x, y);
  if (cmd == "continuar")
    return a.Continuar(x, y);
  if (cmd == "desconectar")
    return a.Desconectar(x, y);
  if (cmd == "esquecer")
    return a.Esquecer(x);
  if (cmd == "novo-codigo")
    return a.NovoCodigo();
  if (cmd == "encerrar-cliente")
    return a.EncerrarCliente(x);
  // Just the exact word "1" passes true; "0", a missing argument or other text passes false.
  if (cmd == "bloquear")
    return a.Bloquear(x, y == "1");
  if (cmd == "reconectar")
    return a.Reconectar(), Erro();
  if (cmd == "diagnostico")
    return a.EnviarDiagnostico(x, y);
  return Erro("comando desconhecido: " + cmd);
}

} // namespace

int main(int argc, char **argv) {
  ajustarAlocador();
  std::string papel, pasta, servidor;
  bool estado = false;
  Prazos prazos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, so the value is not parsed again as an option. With nothing left
    // to take, it ends the process with status 2.
    auto valor = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << TextoUso;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << TextoUso;
      return 0;
    }
    // Dropping the two dashes turns "--cliente" into "cliente", which later names the
    // configuration file and fills Papel. If both roles are given, the last one wins.
    if (a == "--cliente" || a == "--tecnico")
      papel = a.substr(2);
    else if (a == "--pasta")
      pasta = valor();
    else if (a == "--servidor")
      servidor = valor();
    else if (a == "--usb-simulado")
      definirAmbiente("TAVREL_USB_SIMULADO", "1");
    else if (a == "--estado")
      estado = true;
    else if (a == "--digest-certificado")
      DefinirDigestCertificado(valor());
    else if (a == "--graca")
      prazos.graca = std::chrono::seconds(std::atoi(valor().c_str()));
    else {
      std::cerr << TextoUso;
      return 2;
    }
  }
  if (papel.empty()) {
    std::cerr << TextoUso;
    return 2;
  }

  // Os pedidos de parada chegam só à linha que espera por eles.
  prepararParada();

  std::filesystem::path dir = pasta.empty() ? PastaDoUsuario() : std::filesystem::path(pasta);
  // The file is named after the role, e.g. cliente.json, so both roles can share one folder
  // without overwriting each other.
  auto carregada = CarregarConfig(dir / (papel + ".json"));
  if (!carregada.config) {
    logf("nao foi possivel carregar a configuracao: {}", carregada.erro.texto());
    return 1;
  }
  auto cfg = carregada.config;
  {
    std::lock_guard trava(cfg->mu);
    cfg->Papel = papel;
    cfg->Modo = "app";
    // Without --servidor, the address already loaded stays in place.
    if (!servidor.empty())
      cfg->Servidor = servidor;
  }
  // A failed save is only logged; the agent still runs with the values in memory.
  if (Erro e = cfg->Salvar())
    logf("nao foi possivel salvar a configuracao: {}", e.texto());

  auto agente = Agente::Novo(cfg, prazos);
  // The callback is set before laco starts Executar, so that thread never sees it half assigned.
  if (estado)
    agente->AoMudar = [](const Estado &e) {
      escreverLinha(protocolo::textoJSON(protocolo::Json(e)));
    };
  std::jthread laco([agente](std::stop_token t) { agente->Executar(t); });

  // Presa na leitura da entrada até ela fechar: fica com o grupo do processo, que não a espera
  // na saída.
  tarefasDoProcesso().rodar([agente](std::stop_token) {
    std::string linha;
    while (std::getline(std::cin, linha)) {
      if (linha.empty())
        continue;
      // Commands run one at a time: the next line is read only after this reply is written.
      Erro e = executarComando(*agente, linha);
      // Echoes only the text before the first space: "entrar S E P" has it at index 6, giving
      // "entrar", so the password stays out of the output. With no space, find returns npos and
      // the whole line is used.
      escreverLinha(protocolo::textoJSON(
          protocolo::Json{{"comando", linha.substr(0, linha.find(' '))}, {"erro", e.texto()}}));
    }
    entradaTerminou();
  });

  // The main thread blocks here, while evaluating the argument, until a stop is requested.
  logf("encerrando ({})", esperarParada());
  // A mesma parada do fechamento da janela.
  agente->EncerrarTudo();
  // A fixed pause, not a wait for completion, between ending the sessions and stopping the agent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  agente->PararTudo();
  // Signals the token handed to Executar; the join below returns only once Executar does.
  laco.request_stop();
  laco.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}

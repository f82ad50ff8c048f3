#include "app/entrada.hpp"

#include "agente/config.hpp"
#include "app/falhas.hpp"
#include "comum/log.hpp"
#include "pagina/pagina.hpp"

namespace tavrel::app {

Linha lerLinha(const std::vector<std::string> &args) {
  Linha l;
  for (const auto &a : args) {
    if (a == "--cliente")
      l.papel = "cliente";
    else if (a == "--tecnico")
      l.papel = "tecnico";
    else if (a == "--navegador")
      l.navegador = true;
  }
  return l;
}

std::string idInstancia(std::string_view papel) {
  return papel.empty() ? "tavrel" : "tavrel-" + std::string(papel);
}

int principal(const std::vector<std::string> &args, const Casca &casca, Ajustes ajustes) {
  const Linha linha = lerLinha(args);
  // Antes de tudo: a versão substituída ainda segura a trava de instância e os arquivos.
  // A limpeza da sobra dela segue enquanto o programa abre; o fim de principal a espera.
  Tarefas limpeza;
  esperarVersaoAnterior(args, limpeza, ajustes.exeAtual);
  const std::string id = idInstancia(linha.papel);
  // A trava antes do log de execução: uma segunda abertura não pode truncar o log e o arquivo
  // de falha da que já roda.
  auto instancia = casca.tomarInstancia(id);
  if (!instancia)
    return 0;
  if (ajustes.pasta.empty())
    ajustes.pasta = agente::PastaDoUsuario();
  std::string relatorio = prepararRegistroDeFalhas(ajustes.pasta, id);

  ajustes.argumentos = args;
  auto criado = App::NovoApp(linha.papel, std::move(ajustes));
  if (!criado) {
    logf("{}", criado.erro().texto());
    return 1;
  }
  App &app = **criado;
  app.falhaAnterior = std::move(relatorio);

  janela::Opcoes op;
  const std::string papel = app.Papel();
  op.Titulo = tituloJanela(papel); // a versão entra no startup
  std::tie(op.Largura, op.Altura) = tamanhoJanela(papel);
  op.LarguraMinima = 400;
  op.AlturaMinima = 480;
  op.Arquivos = pagina::Arquivos();
  op.Fundo = janela::Cor{11, 11, 12, 255};
  op.AoIniciar = [&app](janela::Janela &j) { app.startup(j); };
  op.AoFechar = [&app](janela::Janela &j) { app.shutdown(j); };
  op.Operacoes = app.Operacoes();
  op.TemaEscuro = true;
  op.hospedeiro = linha.navegador ? janela::Hospedeiro::Navegador : janela::Hospedeiro::Nativo;
  op.instancia = instancia.get();
  if (Erro e = casca.executar(std::move(op))) {
    logf("{}", e.texto());
    return 1;
  }
  return 0;
}

} // namespace tavrel::app

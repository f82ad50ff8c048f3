#include "app/falhas.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "app/falhas_plataforma.hpp"
#include "comum/arquivo.hpp"
#include "comum/fio.hpp"
#include "comum/log.hpp"
#include "comum/sincronia.hpp"
#include "tavrel/construcao.hpp"

namespace tavrel::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MarcaFechado = "== fechado normalmente";
constexpr std::size_t TamanhoCauda = 65536;

std::string_view aparar(std::string_view s) {
  constexpr std::string_view brancos = " \t\r\n\v\f";
  auto inicio = s.find_first_not_of(brancos);
  if (inicio == std::string_view::npos)
    return {};
  return s.substr(inicio, s.find_last_not_of(brancos) - inicio + 1);
}

// Cria a pasta e as que faltam acima dela só para o dono; erros ficam para as aberturas.
void criarPasta(const fs::path &pasta) {
  fs::path parcial;
  for (const auto &parte : pasta) {
    parcial /= parte;
    std::error_code ec;
    if (fs::create_directory(parcial, ec))
      fs::permissions(parcial, fs::perms::owner_all, ec);
  }
}

std::string montarRelatorio(std::string_view falha, const Resultado<std::string> &log) {
  const std::string cauda = "\nultimas linhas do registro da execucao anterior:\n\n" +
                            std::string(ultimos(log ? *log : std::string_view(), TamanhoCauda));
  // Um arquivo de falha com conteúdo é sempre quebra, mesmo com a marca de fim normal.
  if (!falha.empty())
    return "o programa quebrou; erro:\n\n" + std::string(falha) + "\n" + cauda;
  if (!log || log->find(MarcaFechado) != std::string::npos)
    return {};
  return "o programa fechou sem passar pelo encerramento normal (sem erro gravado: travou, foi "
         "finalizado ou o Windows desligou com ele aberto)\n" +
         cauda;
}

// O arquivo do log de execução em uso; o anterior fecha depois de trocar o destino do log.
std::mutex muLog;
std::FILE *logAberto = nullptr;

void abrirLog(const fs::path &caminho) {
  std::FILE *novo = abrirArquivoDeLog(caminho);
  std::lock_guard trava(muLog);
  definirSaidaLog(novo); // nullptr: o log continua na saída de erro padrão
  if (logAberto)
    std::fclose(logAberto);
  logAberto = novo;
}

// Uma exceção que escapou de todos os tratadores: a mensagem dela vai para o arquivo de
// falha antes de abortar (o aborto acrescenta o sinal e a pilha).
[[noreturn]] void terminar() {
  std::string texto = "std::terminate sem excecao";
  if (auto atual = std::current_exception()) {
    try {
      std::rethrow_exception(atual);
    } catch (const std::exception &e) {
      texto = std::string("excecao nao tratada: ") + e.what();
    } catch (...) {
      texto = "excecao nao tratada de tipo desconhecido";
    }
  }
  gravarFalha(texto + "\n");
  std::abort();
}

} // namespace

fs::path arquivoLog(const fs::path &pasta, std::string_view id) {
  return pasta / ("programa-" + std::string(id) + ".log");
}

fs::path arquivoFalha(const fs::path &pasta, std::string_view id) {
  return pasta / ("falha-" + std::string(id) + ".txt");
}

std::string_view ultimos(std::string_view texto, std::size_t n) {
  if (texto.size() <= n)
    return texto;
  texto = texto.substr(texto.size() - n);
  auto quebra = texto.find('\n');
  if (quebra != std::string_view::npos)
    texto.remove_prefix(quebra + 1);
  return texto;
}

std::string prepararRegistroDeFalhas(const fs::path &pasta, std::string_view id) {
  criarPasta(pasta);
  const fs::path falha = arquivoFalha(pasta, id), log = arquivoLog(pasta, id);
  // Ler antes de truncar: o que ficou é consumido exatamente uma vez.
  auto textoFalha = lerArquivo(falha);
  auto textoLog = lerArquivo(log);
  std::string relatorio =
      montarRelatorio(aparar(textoFalha ? *textoFalha : std::string_view()), textoLog);
  abrirArquivoDeFalha(falha);
  // O primeiro fio também tem a folga do tratador, até o fim do processo; os outros a ganham
  // ao nascer (noFio).
  [[maybe_unused]] static const PreparoDeFio primeiro;
  std::set_terminate(terminar);
  abrirLog(log);
  logf("== aberto: Tavrel {} ({})", construcao::Versao, id);
  return relatorio;
}

bool enviarFalhaPendente(std::string_view relatorio, const EnviarDiagnostico &enviar,
                         std::stop_token parar, std::chrono::milliseconds pausa) {
  for (int tentativa = 0; tentativa < 60; ++tentativa) {
    if (!dormir(pausa, parar))
      return false;
    if (!enviar(MotivoFalha, relatorio))
      return true;
  }
  return false;
}

} // namespace tavrel::app

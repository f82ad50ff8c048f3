// Tratador de falhas fatais da plataforma (uma implementação por sistema).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace tavrel::app {

// Cria ou trunca o arquivo de falha (leitura e escrita, 0666) e o entrega ao tratador
// que grava nele o relatório de uma falha fatal do processo. Uma falha ao abrir só deixa
// as falhas sem registro. Uma nova chamada troca o arquivo.
void abrirArquivoDeFalha(const std::filesystem::path &caminho);

// Acrescenta o texto ao arquivo de falha (nada, quando não há arquivo): a mensagem de uma
// exceção que ninguém tratou, antes de o processo abortar.
void gravarFalha(std::string_view texto);

// Cria ou trunca o log de execução (leitura e escrita, 0666 menos a umask; no Windows não
// herdável pelos programas que o processo inicia); nullptr quando não abre.
std::FILE *abrirArquivoDeLog(const std::filesystem::path &caminho);

} // namespace tavrel::app

// Tratador de falhas fatais da plataforma (uma implementação por sistema).
#pragma once

#include <filesystem>

namespace tavrel::app {

// Cria ou trunca o arquivo de falha (leitura e escrita, 0666) e o entrega ao tratador
// que grava nele o relatório de uma falha fatal do processo. Uma falha ao abrir só deixa
// as falhas sem registro. Uma nova chamada troca o arquivo.
void abrirArquivoDeFalha(const std::filesystem::path &caminho);

} // namespace tavrel::app

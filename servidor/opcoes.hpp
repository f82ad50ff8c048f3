// Configuração do servidor: opções de linha de comando e arquivo de configuração.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comum/erro.hpp"

namespace tavrel::servidor {

struct Opcoes {
  std::string escutar = "0.0.0.0:8443"; // TLS 1.3
  std::string devSemTls;                // ws:// e http:// só para desenvolvimento
  std::string certificado;
  std::string chave;
  std::string banco = "tavrel-servidor.db";
  std::string diagnosticos = "diagnosticos";
  std::string atualizacoes;  // vazio: nenhuma atualização oferecida
  std::string chaveCadastro; // vazio: cadastro desligado
  std::string anunciar;      // arquivo onde as portas abertas são escritas
  std::string log;           // vazio: saída de erro
  std::string instancia;     // nome desta instância entre as que dividem o banco; vazio: sorteado
  std::int64_t conexoesIniciais = 0;
  std::int64_t segundosPorConexao = 3600;
  std::int64_t renovacoes = 3; // renovações seguidas antes de pedir confirmação
  std::int64_t maxTentativas = 10;
  std::int64_t segundosBloqueio = 900;
  std::int64_t esperaTunel = 30;
  std::int64_t ocioso = 60;
  std::int64_t drenar = 30; // segundos que os túneis têm para acabar numa parada
  std::int64_t maxDiagnostico = 1 << 20;
  std::int64_t diagnosticosPorNo = 50;
};

// Lê "--nome valor" ou "--nome=valor"; "--config arquivo" carrega "nome = valor" por linha.
// Argumentos que não são opções ficam em `resto` (subcomando e seus argumentos).
Erro lerOpcoes(const std::vector<std::string> &args, Opcoes &o, std::vector<std::string> &resto);

// Texto de --help.
std::string ajuda();

} // namespace tavrel::servidor

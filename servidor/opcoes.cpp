/*
 * Fills an Opcoes from command-line arguments and configuration files through one table that ties
 * option names to pointers into that struct. lerOpcoes builds the table and walks the arguments,
 * and definir writes the values from both sources, so names and checks are the same in either.
 * Values are stored as they are met: a later one replaces an earlier one, and those written before
 * an error stay in the struct. ajuda prints its option list from the same table.
 */
#include "servidor/opcoes.hpp"

#include "comum/texto.hpp"

#include <charconv>
#include <fstream>
#include <functional>
#include <map>

namespace tavrel::servidor {

namespace {

// A row sets either texto or numero. definir takes the numeric path whenever texto is null and
// dereferences numero unchecked, so a row with neither would crash.
struct Campo {
  std::string *texto = nullptr;
  std::int64_t *numero = nullptr;
  // Inclusive lower bound, used for numbers only; the upper bound is that of int64.
  std::int64_t minimo = 0;
  std::string descricao;
};

// The rows point into `o`, so the map must not outlive it. Rows are initialized by position and
// must follow the field order of Campo.
std::map<std::string, Campo> campos(Opcoes &o) {
  return {
      {"escutar",
       {&o.escutar, nullptr, 0, "endereco:porta do ouvinte TLS 1.3 (padrao 0.0.0.0:8443)"}},
      {"dev-sem-tls",
       {&o.devSemTls, nullptr, 0,
        "endereco:porta de um ouvinte SEM criptografia (so desenvolvimento)"}},
      {"certificado", {&o.certificado, nullptr, 0, "certificado PEM do ouvinte TLS"}},
      {"chave", {&o.chave, nullptr, 0, "chave privada PEM do certificado"}},
      {"banco",
       {&o.banco, nullptr, 0, "arquivo SQLite (padrao tavrel-servidor.db) ou postgresql://..."}},
      {"diagnosticos", {&o.diagnosticos, nullptr, 0, "pasta dos diagnosticos recebidos"}},
      {"atualizacoes",
       {&o.atualizacoes, nullptr, 0, "pasta com 'manifesto' e os arquivos de atualizacao"}},
      {"chave-cadastro",
       {&o.chaveCadastro, nullptr, 0,
        "chave que libera /api/cadastrar (vazia: cadastro desligado)"}},
      {"anunciar", {&o.anunciar, nullptr, 0, "arquivo onde escrever as portas abertas"}},
      {"log", {&o.log, nullptr, 0, "arquivo de log (padrao: saida de erro)"}},
      {"instancia",
       {&o.instancia, nullptr, 0,
        "nome desta instancia entre as que dividem o banco (padrao: sorteado)"}},
      {"conexoes-iniciais", {nullptr, &o.conexoesIniciais, 0, "conexoes de uma conta cadastrada"}},
      {"segundos-por-conexao",
       {nullptr, &o.segundosPorConexao, 1, "periodo de uma conexao em contas novas (padrao 3600)"}},
      {"renovacoes",
       {nullptr, &o.renovacoes, 1, "renovacoes seguidas antes de pedir confirmacao (padrao 3)"}},
      {"max-tentativas",
       {nullptr, &o.maxTentativas, 1, "erros de senha ou codigo por endereco antes do bloqueio"}},
      {"segundos-bloqueio", {nullptr, &o.segundosBloqueio, 1, "duracao do bloqueio (padrao 900)"}},
      {"espera-tunel",
       {nullptr, &o.esperaTunel, 1, "segundos que um lado do tunel espera o outro (padrao 30)"}},
      {"ocioso", {nullptr, &o.ocioso, 2, "segundos sem dados antes de derrubar um WebSocket"}},
      {"drenar",
       {nullptr, &o.drenar, 0,
        "segundos que os tuneis abertos tem para acabar quando o servidor para (padrao 30)"}},
      {"max-diagnostico",
       {nullptr, &o.maxDiagnostico, 1, "bytes de um diagnostico (padrao 1 MiB)"}},
      {"diagnosticos-por-no",
       {nullptr, &o.diagnosticosPorNo, 1, "diagnosticos guardados por no (padrao 50)"}},
  };
}

// "config" is not in the table, so a configuration file cannot load another one: that line fails
// here as an unknown option.
Erro definir(std::map<std::string, Campo> &cs, const std::string &nome, const std::string &valor) {
  auto it = cs.find(nome);
  if (it == cs.end())
    return Erro("opcao desconhecida: " + nome);
  if (it->second.texto) {
    *it->second.texto = valor;
    return {};
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(valor.data(), valor.data() + valor.size(), v);
  // from_chars stops at the first character that doesn't fit, so the pointer check is what rejects
  // "30s" after 30 was read. Empty and overflowing texts fail through ec, and "ocioso" with 1
  // fails on its minimum of 2.
  if (ec != std::errc() || p != valor.data() + valor.size() || v < it->second.minimo)
    return Erro("valor invalido para " + nome + ": " + valor);
  *it->second.numero = v;
  return {};
}

Erro lerArquivoConfig(std::map<std::string, Campo> &cs, const std::string &caminho) {
  std::ifstream f(caminho);
  if (!f)
    return Erro("nao foi possivel ler " + caminho);
  std::string linha;
  int n = 0;
  while (std::getline(f, linha)) {
    // Blank and comment lines count too, so the number in an error matches the line in the file.
    ++n;
    linha = aparar(linha, " \t\r");
    if (linha.empty() || linha[0] == '#')
      continue;
    // Only the first '=' separates, so "log = a=b.txt" gives the value "a=b.txt".
    auto igual = linha.find('=');
    if (igual == std::string::npos)
      return Erro(caminho + ":" + std::to_string(n) + ": falta '='");
    if (auto e = definir(cs, aparar(linha.substr(0, igual), " \t\r"),
                         aparar(linha.substr(igual + 1), " \t\r")))
      return e.embrulhar(caminho + ":" + std::to_string(n));
  }
  return {};
}

} // namespace

Erro lerOpcoes(const std::vector<std::string> &args, Opcoes &o, std::vector<std::string> &resto) {
  auto cs = campos(o);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &a = args[i];
    // A lone "--" does not end option reading; it goes to `resto` like any positional argument.
    // Single-dash texts go there too, which lets a negative N such as -5 reach the subcommand.
    if (a.rfind("--", 0) != 0 || a == "--") {
      resto.push_back(a);
      continue;
    }
    std::string nome = a.substr(2), valor;
    auto igual = nome.find('=');
    bool temValor = igual != std::string::npos;
    // "--log=" counts as having a value, the empty one, so the next argument is not consumed.
    if (temValor) {
      valor = nome.substr(igual + 1);
      nome = nome.substr(0, igual);
    }
    if (nome != "config" && cs.count(nome) == 0) {
      resto.push_back(a); // --help e afins ficam para quem chamou
      continue;
    }
    if (!temValor) {
      if (i + 1 >= args.size())
        return Erro("falta o valor de --" + nome);
      // The next argument is taken as the value even if it starts with "--"; advancing i keeps the
      // loop from reading it again.
      valor = args[++i];
    }
    // The file is applied at its place in the sequence: with "--config f --drenar=10" the 10 wins
    // over f, and in the reverse order f wins.
    if (nome == "config") {
      if (auto e = lerArquivoConfig(cs, valor))
        return e;
      continue;
    }
    if (auto e = definir(cs, nome, valor))
      return e;
  }
  return {};
}

std::string ajuda() {
  Opcoes o;
  std::string t = "uso: tavrel-servidor [opcoes]              roda o servidor\n"
                  "     tavrel-servidor SUBCOMANDO [args] [opcoes]\n\n"
                  "Opcoes (tambem aceitas como 'nome = valor' num arquivo dado por --config):\n";
  // Descriptions align after 22 columns: "log" gets 19 spaces. A name of 22 or more gets one
  // space, since the unsigned subtraction would otherwise reach zero or wrap around.
  for (auto &[nome, c] : campos(o))
    t += "  --" + nome + std::string(nome.size() < 22 ? 22 - nome.size() : 1, ' ') + c.descricao +
         "\n";
  t += "\nSubcomandos (administracao, sobre o banco dado por --banco):\n"
       "  certificado CERT CHAVE [NOME] [DIAS]   cria certificado autoassinado e imprime o digest\n"
       "  digest CERT                            imprime o SHA-256 do DER do certificado\n"
       "  criar-conta EMAIL [SENHA]              cria conta (sem SENHA: le da entrada padrao)\n"
       "  senha EMAIL [SENHA]                    troca a senha\n"
       "  conexoes EMAIL N                       soma N conexoes ao saldo (N pode ser negativo)\n"
       "  plano EMAIL PLANO APARELHOS SEGUNDOS [cobra|livre]\n"
       "                                         plano, aparelhos por vez, segundos por conexao\n"
       "  token EMAIL                            emite um token de login (testes e demonstracao)\n"
       "  contas                                 lista as contas\n"
       "  nos [EMAIL]                            lista os PCs\n"
       "  sessoes                                lista as sessoes de aparelho\n";
  return t;
}

} // namespace tavrel::servidor

// Configuração do agente de um papel: identidade do nó, servidor, credencial, bloqueios e
// saídas pendentes. Um arquivo JSON por papel, regravado inteiro a cada mudança.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "comum/arquivo.hpp"
#include "comum/erro.hpp"
#include "protocolo/mensagens.hpp"

namespace tavrel::agente {

struct LoginPendente {
  std::string Servidor;
  std::string Token;
  friend bool operator==(const LoginPendente &, const LoginPendente &) = default;
};

void to_json(protocolo::Json &j, const LoginPendente &v);

class Config {
public:
  // ID, Papel e Modo não mudam enquanto um agente usa o registro: leitura sem `mu`.
  // Os demais campos só sob `mu`.
  std::string ID;
  std::string Nome;
  std::string Servidor;
  std::string Credencial;
  std::string Email;
  protocolo::Papel Papel;
  std::string Modo;
  std::map<std::string, bool> Bloqueios;
  std::vector<LoginPendente> SairPendente;

  std::filesystem::path arquivo;
  // Ordem de travas: a do agente pode estar presa ao pegar esta; nunca o contrário.
  mutable std::mutex mu;

  // Renomeação usada ao gravar; os testes trocam por uma que falha.
  FuncaoRenomear renomear = renomearArquivo;

  Erro Salvar();
  Erro salvar(); // quem chama segura `mu`

  struct Atuais {
    std::string servidor, credencial, nome;
  };
  Atuais Atual() const;
  Erro Renomear(const std::string &nome);
  Erro definirBloqueio(const std::string &dispositivo, bool bloqueado);
  struct Bloqueio {
    bool bloqueado = false;
    bool existe = false;
  };
  Bloqueio bloqueio(const std::string &dispositivo) const;
  void anotarSaida(const std::string &servidor, const std::string &token);
  std::vector<LoginPendente> saidasPendentes() const;
  void concluirSaida(const std::string &token);
};

// Pasta de configurações do usuário: a pasta de configuração do sistema (ou ".") + "Tavrel".
std::filesystem::path PastaDoUsuario();

// O registro vem mesmo quando só a gravação falhou (erro preenchido); sem registro quando o
// arquivo não pôde ser lido ou decodificado, ou faltaram bytes aleatórios.
struct ConfigCarregada {
  std::shared_ptr<Config> config;
  Erro erro;
};
ConfigCarregada CarregarConfig(const std::filesystem::path &caminho);

} // namespace tavrel::agente

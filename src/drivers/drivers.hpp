// Drivers de cada papel: estado, instalação com permissão de administrador e reinício.
// Só C++ padrão: o arquivo do Windows inclui este cabeçalho e os do Win32.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "comum/erro.hpp"

namespace tavrel::drivers {

// O estado que a página lê (chaves JSON em estado_json.hpp).
struct Estado {
  std::string Driver;     // "driver"
  bool Instalado = false; // "instalado"
  bool Ativo = false;     // "ativo"
  std::string Versao;     // "versao", omitida quando vazia
  std::string Aviso;      // "aviso", omitida quando vazia
  bool Pronto = false;    // "pronto"
  bool Reiniciar = false; // "reiniciar"
  std::string Instalador; // "instalador", omitida quando vazia
};

struct ResultadoInstalar {
  Estado estado;
  Erro erro;
};

// Lê a máquina de novo a cada chamada; nunca falha.
Estado Verificar(std::string_view papel);
// Instala o driver do papel quando ele não está instalado; pode esperar até 15 minutos.
ResultadoInstalar Instalar(std::string_view papel);
// Reinicia o computador em 10 segundos (no Linux nunca é preciso).
Erro Reiniciar();

// --- Regras do Windows, independentes da API: testadas em qualquer sistema. ---

inline constexpr std::string_view VersaoUsbipTestada = "0.9.7.7";
inline constexpr std::chrono::minutes LimiteInstalador{15};

// O que as regras perguntam ao Windows. Falhas de registro, serviço ou arquivo não são
// erros: só deixam a resposta falsa ou vazia.
class Maquina {
public:
  virtual ~Maquina() = default;
  // Variável de ambiente; vazia quando ausente.
  virtual std::string variavel(const std::string &nome) const = 0;
  // Pasta do arquivo do programa em execução; nenhuma quando não se consegue.
  virtual std::optional<std::string> pastaDoPrograma() const = 0;
  // O estado do arquivo pode ser lido.
  virtual bool existe(const std::string &caminho) const = 0;
  // (existe, rodando) do serviço.
  virtual std::pair<bool, bool> servico(const std::string &nome) const = 0;
  // Valor de texto de uma chave de HKEY_LOCAL_MACHINE; vazio quando falta. vista64: a vista
  // de 64 bits do registro.
  virtual std::string registro(const std::string &chave, const std::string &valor,
                               bool vista64) const = 0;
  // Roda com o verbo "runas" e espera até o limite; devolve o código de saída.
  virtual Resultado<std::uint32_t> executarComoAdmin(const std::string &programa,
                                                     const std::string &parametros,
                                                     std::chrono::milliseconds limite) const = 0;
  // Inicia um programa com a janela oculta, sem esperar.
  virtual Erro executarOculto(const std::string &programa, const std::string &parametros) const = 0;
};

Estado verificarWindows(const Maquina &m, std::string_view papel);
ResultadoInstalar instalarWindows(const Maquina &m, std::string_view papel);
Erro reiniciarWindows(const Maquina &m);

// Textos das regras do Windows.
std::string avisoVersaoUsbip(std::string_view instalada);
std::string avisoVMware(std::string_view versao);
std::string erroNaoInstalado(std::uint32_t codigo);
std::string erroIniciarInstalador(std::string_view causa);
inline constexpr std::string_view ErroInstaladorAusente =
    "o instalador do driver não foi encontrado: reinstale o Tavrel";
inline constexpr std::string_view ErroPermissaoNegada =
    "a instalação precisa da permissão de administrador (você clicou em Não)";
inline constexpr std::string_view ErroInstaladorSemFim =
    "o instalador do driver não terminou a tempo";
inline constexpr std::string_view ParametrosReinicio =
    "/r /t 10 /c \"Tavrel: reiniciando para concluir a instalação do driver\"";

// Caminhos do Windows unidos por "\" (partes vazias são puladas, barras não se repetem).
std::string juntar(std::initializer_list<std::string_view> partes);

} // namespace tavrel::drivers

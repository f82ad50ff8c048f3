// Enumeração dos aparelhos USB do PC: lista e classificação, regra de bloqueio padrão e a
// conferência do nó virtual de um aparelho conectado pelo cliente USB/IP. Só C++ padrão:
// o backend do Windows inclui este cabeçalho e nada mais do projeto além de comum/erro.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.hpp"

namespace tavrel::usbenum {

// Um aparelho como a enumeração o descreve (os campos que ela preenche).
struct Dispositivo {
  std::string ID;        // id de instância, caixa mantida
  std::string Nome;      // nome do próprio aparelho
  std::string Descricao; // texto em português da classe, talvez com a descrição do aparelho
  std::string Classe;    // classe de instalação; "Entrada" para mouse/teclado
  std::string VID;       // quatro dígitos hexadecimais maiúsculos, ou vazio
  std::string PID;
  std::string Driver; // serviço do driver de função
  friend bool operator==(const Dispositivo &, const Dispositivo &) = default;
};

struct NoVirtual {
  std::string ID;
  std::string Nome;
  std::string Classe;
  std::string Driver;
  std::uint32_t Problema = 0; // 0 = sem problema
};

struct ResultadoVirtual {
  bool encontrado = false;
  std::vector<NoVirtual> nos;
  std::uint32_t problema = 0; // o primeiro código não nulo, na ordem da enumeração
};

// Os aparelhos presentes, ordenados por Nome; lista vazia quando não há nenhum. Com
// TAVREL_USB_SIMULADO=1, os simulados.
Resultado<std::vector<Dispositivo>> Listar();

// Os aparelhos simulados (os mesmos que a captura simulada oferece).
std::vector<Dispositivo> listarSimulados();

// Procura o aparelho vid/pid criado pelo cliente USB/IP (sob um controlador virtual).
// Nunca falha: uma árvore ilegível dá "não encontrado".
ResultadoVirtual VerificarVirtual(const std::string &vid, const std::string &pid);
// A conferência do aparelho virtual; os testes a trocam.
using FuncaoVerificar =
    std::function<ResultadoVirtual(const std::string &vid, const std::string &pid)>;

// Mouse e teclado são bloqueados quando o usuário não escolheu nada.
bool BloqueadoPorPadrao(std::string_view classe);

// Texto em português da classe de instalação.
std::string descreverClasse(std::string_view classe);

// Texto fixo da descrição de mouse/teclado e a classe que os marca.
inline constexpr std::string_view ClasseEntrada = "Entrada";
inline constexpr std::string_view DescricaoEntrada =
    "Dispositivo de interface humana (mouse/teclado)";

// Ordena por Nome em ordem crescente de bytes.
void ordenarPorNome(std::vector<Dispositivo> &lista);

} // namespace tavrel::usbenum

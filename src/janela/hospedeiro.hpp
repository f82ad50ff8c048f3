// O que cada hospedeiro faz com a janela (GTK no Linux, Edge no Windows, o navegador padrão).
// A ponte, as chamadas de início e fim e os sinais ficam em janela.cpp, iguais para todos.
// Só C++ padrão: os arquivos *_windows.cpp incluem só isto.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "comum/erro.hpp"
#include "janela/janela.hpp"

namespace tavrel::janela {

// O que o hospedeiro avisa à casca; podem ser chamados de qualquer linha.
struct Avisos {
  std::function<void()> Pronta;      // a janela apareceu: AoIniciar pode rodar
  std::function<void()> PedirFechar; // o usuário fechou (botão, o Edge saiu)
};

class Casca {
public:
  virtual ~Casca() = default;
  // Mostra a página e só volta depois de Terminar(); com um erro, volta antes de Pronta.
  virtual Erro Rodar(const std::string &url) = 0;
  // De qualquer linha, sem esperar pela janela.
  virtual void Titulo(const std::string &titulo) = 0;
  virtual void Tamanho(int largura, int altura) = 0;
  virtual void Frente() = 0;
  virtual void Esconder() = 0; // o fechamento começou: a janela some na hora
  virtual void Terminar() = 0; // AoFechar voltou: Rodar volta
  // true quando quem muda o tamanho é a própria página (Edge no modo app).
  virtual bool PaginaRedimensiona() const { return false; }
};

// A janela própria do sistema.
std::unique_ptr<Casca> criarNativa(const Opcoes &opcoes, Avisos avisos);
// Sem janela nossa: o endereço na saída padrão e no navegador padrão.
std::unique_ptr<Casca> criarNavegador(const Opcoes &opcoes, Avisos avisos);

// Abre um endereço no navegador padrão, sem esperar por ele.
Erro abrirNoNavegador(const std::string &url);

// Com TAVREL_JANELA_SEM_NAVEGADOR=1 (testes), nada é aberto: o endereço sai numa linha
// "abrir: URL" na saída padrão.
Erro abrirEndereco(const std::string &url);

} // namespace tavrel::janela

// Casca da janela: uma janela que mostra a página embutida e liga a ela as operações do App.
// Só C++ padrão: cada hospedeiro (GTK, Edge, navegador) implementa a mesma coisa.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "comum/erro.hpp"

namespace tavrel::janela {

// Um arquivo da página embutida (index.html, app.js, style.css).
struct ArquivoPagina {
  std::string_view nome;     // "index.html"
  std::string_view tipo;     // "text/html; charset=utf-8"
  std::string_view conteudo; // os bytes
};

// Uma operação ligada à página: recebe os argumentos como um array JSON e devolve o
// resultado em JSON ("null" quando não há resultado). Roda em linhas da casca, às vezes
// várias ao mesmo tempo.
using Operacao = std::function<std::string(const std::string &argumentosJSON)>;

// O "ctx" do App: o que o programa pode fazer com a janela aberta. Pode ser chamado de
// qualquer linha.
class Janela {
public:
  virtual ~Janela() = default;
  virtual void DefinirTitulo(const std::string &titulo) = 0;
  virtual void DefinirTamanho(int largura, int altura) = 0;
  // Empurra um evento com um valor JSON para a página (runtime.on(evento, fn)).
  virtual void Emitir(const std::string &evento, const std::string &dadosJSON) = 0;
  // Fecha a janela: AoFechar roda e Executar volta.
  virtual void Fechar() = 0;
};

// Quem mostra a página: a janela própria do sistema (GTK no Linux, Edge no Windows) ou só o
// navegador padrão (sem janela nossa; o endereço vai para a saída padrão).
enum class Hospedeiro { Nativo, Navegador };

struct Cor {
  std::uint8_t r = 11, g = 11, b = 12, a = 255;
};

class Instancia;

struct Opcoes {
  std::string Titulo;
  int Largura = 480, Altura = 620;
  int LarguraMinima = 400, AlturaMinima = 480;
  std::vector<ArquivoPagina> Arquivos;       // servidos da pasta de index.html
  Cor Fundo;                                 // o fundo da página, antes de ela pintar
  std::function<void(Janela &)> AoIniciar;   // uma vez, com a janela aberta
  std::function<void(Janela &)> AoFechar;    // uma vez, ao fechar; Executar espera ela voltar
  std::map<std::string, Operacao> Operacoes; // o App: App.<nome>(...) na página
  bool TemaEscuro = true;
  Hospedeiro hospedeiro = Hospedeiro::Nativo;
  Instancia *instancia = nullptr; // pedidos de "vir para a frente" de uma segunda instância
};

// Roda a janela e só volta quando ela fecha (depois de AoFechar).
Erro Executar(Opcoes opcoes);

// Trava de instância única por id ("tavrel", "tavrel-cliente", ...). Solta ao destruir.
class Instancia {
public:
  virtual ~Instancia() = default;
  // Chamado (em qualquer linha) quando outra instância com o mesmo id pede a frente.
  virtual void AoPedirFrente(std::function<void()> f) = 0;
};

// A trava quando esta é a primeira instância com o id; senão pede à que roda que venha para
// a frente e devolve nenhuma.
std::unique_ptr<Instancia> TomarInstancia(const std::string &id);

} // namespace tavrel::janela

// Ponte da página: servidor HTTP + WebSocket em 127.0.0.1 numa porta aleatória, o mesmo para
// todos os hospedeiros. Serve os arquivos da página (com o runtime injetado no index.html) e
// um WebSocket por página aberta para as chamadas ao App e os eventos.
//
// Só a página do próprio programa entra: um token aleatório de 128 bits no começo de todo
// caminho, o Host exatamente 127.0.0.1:PORTA e nenhuma Origin de fora. Só C++ padrão aqui.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "comum/erro.hpp"
#include "janela/janela.hpp"

namespace tavrel::janela {

struct OpcoesPonte {
  std::vector<ArquivoPagina> Arquivos;
  std::map<std::string, Operacao> Operacoes;
  std::string Titulo; // document.title das páginas (o Edge e o navegador mostram ele)
  // runtime.abrirURL: recebe só endereços https já conferidos.
  std::function<Erro(const std::string &url)> AbrirURL;
  int ChamadasSimultaneas = 32; // além disso a chamada é recusada na hora
  // As chamadas que chegam antes de Liberar() esperam por ele (Executar libera depois de
  // AoIniciar: as operações podem contar com o que AoIniciar guardou).
  bool Presa = false;
};

class Ponte {
public:
  // Abre o servidor e devolve com ele escutando.
  static Resultado<std::unique_ptr<Ponte>> Abrir(OpcoesPonte opcoes);
  // Fecha o servidor e as páginas; espera as operações em andamento (até 30 s).
  ~Ponte();

  std::uint16_t Porta() const;
  const std::string &Token() const;
  // http://127.0.0.1:PORTA/TOKEN/ (o index.html)
  std::string Endereco() const;

  // Para todas as páginas conectadas, em ordem; de qualquer linha. Sem página, some.
  void Emitir(const std::string &evento, const std::string &dadosJSON);
  void DefinirTitulo(const std::string &titulo);
  // Só para hospedeiros em que a própria página muda o tamanho da janela (Edge no modo app).
  void DefinirTamanho(int largura, int altura);
  // Diz às páginas que o programa fechou: elas param de reconectar.
  void AvisarFechamento();
  // Solta as chamadas presas (OpcoesPonte::Presa) e as seguintes.
  void Liberar();

  struct Nucleo;

private:
  explicit Ponte(std::shared_ptr<Nucleo> n);
  std::shared_ptr<Nucleo> n_;
};

// O runtime injetado na página (exposto para os testes).
std::string scriptRuntime(const std::string &token, const std::vector<std::string> &operacoes);
// index.html com o <script> do runtime antes dos scripts da própria página.
std::string injetarRuntime(std::string_view html, std::string_view tagScript);
// Endereços que runtime.abrirURL aceita: https, sem brancos nem caracteres de controle.
bool urlAceita(std::string_view url);

} // namespace tavrel::janela

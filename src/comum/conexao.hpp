// Fluxo de bytes conectado, como um socket: o servidor USB/IP e as cópias dos túneis escrevem
// contra esta interface e funcionam igual sobre TCP ou sobre um fluxo retomável.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "comum/erro.hpp"

namespace tavrel {

class Conexao {
public:
  virtual ~Conexao() = default;
  // Lê de 1 até destino.size() bytes; o fim normal vem como erro do tipo TipoErro::Fim.
  virtual Resultado<std::size_t> Read(std::span<std::uint8_t> destino) = 0;
  // Escreve tudo ou falha. Leitura e escrita podem correr juntas em tarefas diferentes;
  // escritas concorrentes são serializadas por quem chama.
  virtual Resultado<std::size_t> Write(std::span<const std::uint8_t> dados) = 0;
  // Encerra: leituras e escritas em andamento falham. Pode vir de outra tarefa.
  virtual Erro Close() = 0;

  // Para quem só consome o que chega (um só leitor): com f, os bytes vão para f na tarefa que
  // os recebeu, em ordem, sem acordar quem espera em Read, enquanto ninguém tem bytes de um
  // Read na mão (entre a volta de um Read e a chamada seguinte). f devolve quantos aceitou; o
  // resto fica para Read. f deve ser curta e não pode usar esta conexão. depois (opcional)
  // roda na mesma tarefa ao fim de cada remessa que passou por f, já fora da trava da
  // conexão, e recebe a escrita de quem está ali: como Write, mas nunca espera por espaço (a
  // tarefa é a que recebe as confirmações; esperar nela pararia a conexão). nullptr desliga;
  // depois da volta, nem f nem depois rodam mais (não chamar de dentro de depois). Falso
  // quando a conexão não entrega assim (só Read).
  using Direto = std::function<std::size_t(std::span<const std::uint8_t>)>;
  using Escrita = std::function<Resultado<std::size_t>(std::span<const std::uint8_t>)>;
  using Depois = std::function<void(const Escrita &semEspera)>;
  virtual bool EntregarDireto(Direto, Depois) { return false; }
  // Para quem consome só pela entrega direta, sem ninguém em Read: f roda uma vez quando a
  // conexão acabar (na hora, se já acabou), fora da trava, com o erro que Read daria então (o
  // fim normal como TipoErro::Fim). Substitui a anterior. Falso quando a conexão não avisa assim.
  using AoFim = std::function<void(Erro)>;
  virtual bool AoEncerrar(AoFim) { return false; }
};

// Fim normal de uma origem de bytes (o par fechou sem erro).
inline Erro erroFim() { return Erro("fim do fluxo", TipoErro::Fim); }

} // namespace tavrel

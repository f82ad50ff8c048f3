// Erros como valores: o texto é a redação final; o tipo permite reagir a um tipo de falha.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace tavrel {

// Tipos de falha que algum chamador testa. Comum é o resto.
enum class TipoErro {
  Comum,
  Fim,             // fim normal de um fluxo de bytes
  Encerrado,       // fluxo fechado aqui ou pelo par
  Tempo,           // prazo esgotado
  Credencial,      // credencial recusada pelo servidor
  Bloqueado,       // rede bloqueada por tentativas demais
  HTTP,            // status HTTP inesperado (status() diz qual)
  Certificado,     // certificado do servidor diferente do esperado
  SemCriptografia, // endereço sem TLS recusado antes de qualquer tráfego
};

class Erro {
public:
  Erro() = default;
  explicit Erro(std::string texto, TipoErro tipo = TipoErro::Comum)
      : texto_(std::move(texto)), tipo_(tipo), ha_(true) {}
  Erro(std::string texto, std::error_code sistema)
      : texto_(std::move(texto)), sistema_(sistema), ha_(true) {}

  static Erro http(std::string texto, int status) {
    Erro e(std::move(texto), TipoErro::HTTP);
    e.status_ = status;
    return e;
  }
  static Erro deSistema(std::error_code ec) { return Erro(ec.message(), ec); }

  explicit operator bool() const { return ha_; }
  const std::string &texto() const { return texto_; }
  TipoErro tipo() const { return tipo_; }
  bool e(TipoErro t) const { return ha_ && tipo_ == t; }
  int status() const { return status_; }
  std::error_code sistema() const { return sistema_; }

  // Acrescenta contexto ao texto mantendo tipo, status e código de sistema.
  Erro embrulhar(std::string_view prefixo) const {
    Erro e = *this;
    e.texto_ = std::string(prefixo) + ": " + texto_;
    return e;
  }

private:
  std::string texto_;
  TipoErro tipo_ = TipoErro::Comum;
  int status_ = 0;
  std::error_code sistema_;
  bool ha_ = false;
};

// Valor ou erro, no estilo de std::expected (que o g++ 12 só tem em C++23).
template <class T> class Resultado {
public:
  Resultado(T valor) : v_(std::in_place_index<0>, std::move(valor)) {}
  Resultado(Erro erro) : v_(std::in_place_index<1>, std::move(erro)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T &valor() & { return std::get<0>(v_); }
  const T &valor() const & { return std::get<0>(v_); }
  T &&valor() && { return std::get<0>(std::move(v_)); }
  T &operator*() & { return valor(); }
  const T &operator*() const & { return valor(); }
  T *operator->() { return &valor(); }
  const T *operator->() const { return &valor(); }
  const Erro &erro() const {
    static const Erro nenhum;
    return ok() ? nenhum : std::get<1>(v_);
  }

private:
  std::variant<T, Erro> v_;
};

} // namespace tavrel

/*
 * Turns the query string of a tunnel request into a checked session, channel number and side. The
 * reader splits the raw text into pairs first and percent-decodes each half afterwards, so an
 * encoded %26 or %3D stays data and never acts as a separator. The first bad pair ends the reading
 * with an error, and a result comes out only when the three parameters were seen.
 */
#include "servidor/consulta.hpp"

#include <charconv>

#include "servidor/central.hpp"

namespace tavrel::servidor {

Resultado<std::string> decodificarPercent(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      r += ' ';
    } else if (c == '%') {
      unsigned v = 0;
      if (i + 2 >= s.size())
        return Erro("codificacao invalida");
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // The end pointer must be checked too: for "%4g" the conversion succeeds with 4 but stops
      // after one digit.
      if (ec != std::errc() || p != s.data() + i + 3)
        return Erro("codificacao invalida");
      r += static_cast<char>(v);
      i += 2;
    } else {
      r += c;
    }
  }
  return r;
}

Resultado<ConsultaTunel> lerConsultaTunel(std::string_view consulta) {
  ConsultaTunel t;
  bool temSessao = false, temCanal = false, temLado = false;
  while (!consulta.empty()) {
    auto amp = consulta.find('&');
    auto par = consulta.substr(0, amp);
    consulta = amp == std::string_view::npos ? std::string_view() : consulta.substr(amp + 1);
    if (par.empty())
      continue;
    auto igual = par.find('=');
    if (igual == std::string_view::npos)
      return Erro("parametro sem valor");
    auto chave = decodificarPercent(par.substr(0, igual));
    auto valor = decodificarPercent(par.substr(igual + 1));
    if (!chave || !valor)
      return Erro("codificacao invalida");
    // The flag in the condition sends a second "sessao" to the final branch, so a repeat is
    // refused instead of overwriting the first.
    if (*chave == "sessao" && !temSessao) {
      if (!sessaoValida(*valor))
        return Erro("sessao invalida");
      t.sessao = *valor;
      temSessao = true;
    } else if (*chave == "canal" && !temCanal) {
      const std::string &v = *valor;
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // Ten digits always fit in 64 bits, so 9999999999 is parsed and then refused by the upper
      // limit.
      if (v.empty() || v.size() > 10 || ec != std::errc() || p != v.data() + v.size() || n < 1 ||
          n > 2147483647)
        return Erro("canal invalido");
      t.canal = n;
      temCanal = true;
    } else if (*chave == "lado" && !temLado) {
      if (*valor == "tecnico")
        t.lado = Lado::Tecnico;
      else if (*valor == "dono")
        t.lado = Lado::Dono;
      else
        return Erro("lado invalido");
      temLado = true;
    } else {
      return Erro("parametro desconhecido ou repetido: " + std::string(par.substr(0, igual)));
    }
  }
  if (!temSessao || !temCanal || !temLado)
    return Erro("faltam parametros (sessao, canal, lado)");
  return t;
}

} // namespace tavrel::servidor

// Leitura estrita e escrita com omissões dos registros JSON: um campo de tipo errado
// invalida o registro inteiro; chave ausente ou null deixa o campo vazio.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocolo/tempo.hpp"

namespace tavrel::protocolo {

using Json = nlohmann::ordered_json;

namespace json {

// Moves values between JSON objects and C++ fields. ler finds a key and hands its value to the
// converter overload for the field's type; containers recurse per item and records go through
// their own from_json. A mismatch throws this type through all levels, so the destination may be
// left partly filled and should be discarded. omitirVazio does the writing side.
struct TipoErrado : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] inline void tipoErrado(const char *chave) {
  throw TipoErrado(std::string("json: campo \"") + chave + "\" com tipo errado");
}

inline void converter(const Json &v, const char *chave, std::string &d) {
  if (!v.is_string())
    tipoErrado(chave);
  d = v.get_ref<const std::string &>();
}
inline void converter(const Json &v, const char *chave, bool &d) {
  if (!v.is_boolean())
    tipoErrado(chave);
  d = v.get<bool>();
}
inline void converter(const Json &v, const char *chave, std::int64_t &d) {
  // Unsigned values are checked first: 9223372036854775807 fits, but one more would turn negative
  // in the cast. Floating-point numbers such as 2.0 are refused.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      tipoErrado(chave);
    d = std::int64_t(v.get<std::uint64_t>());
    return;
  }
  if (!v.is_number_integer())
    tipoErrado(chave);
  d = v.get<std::int64_t>();
}
inline void converter(const Json &v, const char *chave, Tempo &d) {
  if (!v.is_string())
    tipoErrado(chave);
  auto t = Tempo::ler(v.get_ref<const std::string &>());
  if (!t)
    throw TipoErrado(std::string("json: campo \"") + chave + "\": " + t.erro().texto());
  d = *t;
}
// Registros: from_json(const Json&, T&) achado por ADL.
template <class T> void converter(const Json &v, const char *chave, T &d) {
  if (!v.is_object())
    tipoErrado(chave);
  from_json(v, d);
}
// Replaces the previous contents. Unlike a null field, a null item is not skipped: in a list of
// strings it throws, naming the list's key.
template <class T> void converter(const Json &v, const char *chave, std::vector<T> &d) {
  if (!v.is_array())
    tipoErrado(chave);
  d.clear();
  d.reserve(v.size());
  for (const auto &item : v)
    converter(item, chave, d.emplace_back());
}
template <class T> void converter(const Json &v, const char *chave, std::optional<T> &d) {
  converter(v, chave, d.emplace());
}
template <class T> void converter(const Json &v, const char *chave, std::map<std::string, T> &d) {
  if (!v.is_object())
    tipoErrado(chave);
  d.clear();
  for (const auto &[k, item] : v.items())
    converter(item, chave, d[k]);
}

// Lê a chave quando presente; ausente ou null deixa o campo como está.
template <class T> void ler(const Json &j, const char *chave, T &destino) {
  // On a value that is not an object, find returns end, so the key counts as absent.
  auto it = j.find(chave);
  if (it == j.end() || it->is_null())
    return;
  converter(*it, chave, destino);
}

// Drops 0, false and empty text, so reading back restores them only into a freshly initialised
// field.
template <class T> void omitirVazio(Json &j, const char *chave, const T &v) {
  if (v != T{})
    j[chave] = v;
}
// Presence decides here, not value: an optional holding 0 is written.
template <class T> void omitirVazio(Json &j, const char *chave, const std::optional<T> &v) {
  if (v)
    j[chave] = *v;
}

} // namespace json
} // namespace tavrel::protocolo

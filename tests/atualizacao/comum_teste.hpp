// Peças comuns dos testes da atualização: pasta temporária e chaves de verdade do publicador.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "publicador/publicador.hpp"

namespace tavrel::teste {

// Creates a folder for one test and deletes it with all its contents on destruction. The random
// number separates processes running at once, and the counter separates folders within one
// process.
struct PastaTemporaria {
  std::filesystem::path caminho;
  PastaTemporaria() {
    static int contador = 0;
    caminho =
        std::filesystem::temp_directory_path() /
        ("tavrel-atu-" + std::to_string(std::random_device{}()) + "-" + std::to_string(++contador));
    std::filesystem::create_directories(caminho);
  }
  ~PastaTemporaria() { std::filesystem::remove_all(caminho); }
};

// The local static generates the pair on the first call and keeps it for the whole process, so
// what assinar signs by default verifies against this publicaHex.
inline const publicador::ParDeChaves &chaves() {
  static const publicador::ParDeChaves par = *publicador::GerarChaves();
  return par;
}

// An independent pair, for signatures that are well formed but come from the wrong key.
inline const publicador::ParDeChaves &outrasChaves() {
  static const publicador::ParDeChaves par = *publicador::GerarChaves();
  return par;
}

inline std::string assinar(const std::string &conteudo,
                           const publicador::ParDeChaves &par = chaves()) {
  return *publicador::Assinar(par.privadaPem, conteudo);
}

// Manifesto com uma entrada "app".
inline std::string manifestoApp(const std::string &versao, const std::string &nome,
                                long long tamanho, const std::string &sha256) {
  // Inner lists of a string and a value become object members, so "app" is a key under
  // "programas".
  nlohmann::json m = {
      {"versao", versao},
      {"publicado", "2026-12-01T10:00:00-03:00"},
      {"programas", {{"app", {{"nome", nome}, {"sha256", sha256}, {"tamanho", tamanho}}}}}};
  return m.dump();
}

} // namespace tavrel::teste

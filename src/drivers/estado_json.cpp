/*
 * Builds the JSON in insertion order, always writing the driver name and the four flags; the other
 * texts appear only when filled in.
 */
#include "drivers/estado_json.hpp"

namespace tavrel::drivers {

nlohmann::ordered_json paraJSON(const Estado &e) {
  nlohmann::ordered_json j;
  j["driver"] = e.Driver;
  j["instalado"] = e.Instalado;
  j["ativo"] = e.Ativo;
  if (!e.Versao.empty())
    j["versao"] = e.Versao;
  if (!e.Aviso.empty())
    j["aviso"] = e.Aviso;
  j["pronto"] = e.Pronto;
  j["reiniciar"] = e.Reiniciar;
  if (!e.Instalador.empty())
    j["instalador"] = e.Instalador;
  return j;
}

} // namespace tavrel::drivers

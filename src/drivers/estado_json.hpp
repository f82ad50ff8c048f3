// O Estado dos drivers em JSON, com as chaves que a página lê.
#pragma once

#include <nlohmann/json.hpp>

#include "drivers/drivers.hpp"

namespace tavrel::drivers {

nlohmann::ordered_json paraJSON(const Estado &e);

} // namespace tavrel::drivers

// Texto entre o UTF-8 do programa e o UTF-16 das chamadas *W do Windows (só no Windows).
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

std::wstring largo(std::string_view s);
std::string utf8(std::wstring_view w);

} // namespace tavrel

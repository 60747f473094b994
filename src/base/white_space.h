// Trimming of white space as configuration files see it: the ASCII space,
// tab, line feed, vertical tab, form feed and carriage return, and every other
// character that Unicode gives the White_Space property. Text is UTF-8; bytes
// that do not form a valid character are never white space.
#pragma once

#include <string_view>

namespace halvorine {

std::string_view TrimLeftSpace(std::string_view text);
std::string_view TrimRightSpace(std::string_view text);
inline std::string_view TrimSpace(std::string_view text) { return TrimRightSpace(TrimLeftSpace(text)); }

}  // namespace halvorine

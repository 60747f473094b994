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

// Removes spaces (code 32 only) at both ends: the renderers classify the lines
// of indented JSON, and the revision keywords are read, by that rule alone.
std::string_view TrimSpaceChars(std::string_view text);

}  // namespace halvorine

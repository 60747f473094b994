// Indented JSON re-rendered for an ANSI terminal: the same line classes as the
// plain renderer, each written in its own colour.
#pragma once

#include <string>
#include <string_view>

namespace halvorine {

// keyColour is the SGR parameter text for keys, empty for "34"; width as for
// PlainJSON. The result ends with one extra line feed.
std::string ColorJSON(std::string_view text, std::string_view keyColour, int width);

}  // namespace halvorine

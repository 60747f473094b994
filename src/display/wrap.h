// Text operations that both JSON renderers apply to string values: undoing the
// encoder's HTML-safe escapes and wrapping long values under their own column.
#pragma once

#include <string>
#include <string_view>

namespace halvorine {

// Turns "\u0026", "\u003c" and "\u003e" (lower-case hex only) back into &, <
// and >, in one pass; nothing else is touched.
std::string decodeEscapeText(std::string_view text);

// Breaks text into lines for a value that starts at column indent of a line of
// the given width: at most width - 1 visible bytes per broken line, each break
// written as a space, suffix and a line feed, continuation lines indented
// under the value. A line feed inside text shows as the escape \n at the end of
// its line. Width 0 means no wrapping; so does any call outside width >= 7 and
// 0 <= indent <= width - 2, where the budgets would not let the text advance.
std::string multiLines(std::string_view text, int indent, int width, std::string_view suffix);

}  // namespace halvorine

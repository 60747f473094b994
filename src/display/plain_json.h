// Indented JSON re-rendered for display: the plain renderer, and the line
// classes that it shares with the coloured one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvorine {

// Plain rendering: string values decoded and wrapped to width (0: no
// wrapping), escaped line feeds shown as line breaks, all else unchanged.
std::string PlainJSON(std::string_view text, int width);

// One input line as both renderers classify it.
struct JsonLine {
    enum Kind { Comment, Bracket, ClosingComma, Element, Key, Bare };
    Kind kind = Bare;
    std::string_view line;   // the whole line
    std::string_view key;    // Key: everything before the first ": "
    std::string_view value;  // Element, Key, Bare: the value less one trailing comma
    bool opens = false;      // Key: the value is "{" or "[" and the line ends there
    bool comma = false;      // a trailing comma was taken off the value
    int valueColumn = 0;     // where the latest key line's value begins
};

// Walks the lines of indented JSON, keeping the array state and the value
// column between lines. Every line, of any content, falls into a class.
class JsonLines {
public:
    explicit JsonLines(std::string_view text) : rest_(text) {}
    bool next(JsonLine& out);

private:
    std::string_view rest_;
    bool done_ = false;
    bool inArray_ = false;
    int valueColumn_ = 0;
};

// A value whose first byte after leading spaces is a double quote.
bool isStringValue(std::string_view value);

// A string value holding escaped line feeds, cut at each backslash-n and
// decoded; column is where the value's opening quote stands in its line.
struct EscapedLines {
    size_t column = 0;
    std::vector<std::string> pieces;
};
bool hasEscapedLineFeed(std::string_view value);
EscapedLines splitEscapedLines(std::string_view line, std::string_view value);

}  // namespace halvorine

/*
 * Prepares string values for display: decodeEscapeText undoes three escapes and multiLines breaks
 * long text into indented lines. Both count in bytes and keep no state. The JSON renderers decode
 * first and wrap second, so the width applies to the shortened text.
 */
#include "display/wrap.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace halvorine {

std::string decodeEscapeText(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, char>, 3> escapes{{
        {"\\u0026", '&'},
        {"\\u003c", '<'},
        {"\\u003e", '>'},
    }};
    std::string out;
    // An escape shrinks from six bytes to one, so the input's size is always enough.
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        bool replaced = false;
        if (text[i] == '\\') {
            for (const auto& [escape, ch] : escapes) {
                if (text.substr(i, escape.size()) == escape) {
                    out += ch;
                    i += escape.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::string multiLines(std::string_view text, int indent, int width, std::string_view suffix) {
    // Outside these limits a budget is negative or the continuation budget is
    // 0, and the value would never be used up.
    if (width < 7 || indent < 0 || indent > width - 2) return std::string(text);

    // The indent is capped at half the width so that values far to the right keep some room. Width
    // 120 and indent 100 leave 18 bytes on the first line, but 57 on each continuation line.
    const int contIndent = std::min(indent, width / 2);
    // Indent, budget and the space of the break add up to width - 1; a continuation line loses one
    // more byte to the extra space in its lead.
    const size_t firstBudget = static_cast<size_t>(width - indent - 2);
    const size_t contBudget = static_cast<size_t>(width - contIndent - 3);
    const std::string contLead(static_cast<size_t>(contIndent) + 1, ' ');
    std::string breakText = " ";
    breakText += suffix;
    breakText += '\n';

    std::string out;
    bool firstChunk = true;
    size_t start = 0;
    while (true) {
        size_t feed = text.find('\n', start);
        bool lastPiece = feed == std::string_view::npos;
        std::string piece(text.substr(start, lastPiece ? std::string_view::npos : feed - start));
        if (!lastPiece) piece += "\\n";

        std::string_view rest = piece;
        while (true) {
            size_t budget = firstChunk ? firstBudget : contBudget;
            if (!firstChunk) out += contLead;
            // Cleared once for the whole value, so text after a line feed also starts behind the
            // lead.
            firstChunk = false;
            size_t take = std::min(rest.size(), budget);
            out += rest.substr(0, take);
            rest.remove_prefix(take);
            // Tested before the break is written, so a piece that fills its budget exactly leaves
            // no empty line behind.
            if (rest.empty()) break;
            out += breakText;
        }
        if (lastPiece) break;
        out += breakText;
        start = feed + 1;
    }
    return out;
}

}  // namespace halvorine

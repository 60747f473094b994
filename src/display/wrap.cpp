#include "display/wrap.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace halvorine {

std::string decodeEscapeText(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, char>, 3> escapes{{
        {"\\u0026", '&'},
        {"\\u003c", '<'},
        {"\\u003e", '>'},
    }};
    std::string out;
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

    const int contIndent = std::min(indent, width / 2);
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
            firstChunk = false;
            size_t take = std::min(rest.size(), budget);
            out += rest.substr(0, take);
            rest.remove_prefix(take);
            if (rest.empty()) break;
            out += breakText;
        }
        if (lastPiece) break;
        out += breakText;
        start = feed + 1;
    }
    return out;
}

std::string_view trimSpaces(std::string_view text) {
    size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return text.substr(text.size());
    size_t end = text.find_last_not_of(' ');
    return text.substr(begin, end - begin + 1);
}

namespace {

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Unicode white space beyond ASCII, as UTF-8: U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::array<std::string_view, 19> unicodeSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Length of the white space character at the front of text, 0 if none.
size_t leadingSpace(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(static_cast<unsigned char>(text.front()))) return 1;
    for (std::string_view s : unicodeSpaces) {
        if (text.starts_with(s)) return s.size();
    }
    return 0;
}

size_t trailingSpace(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(static_cast<unsigned char>(text.back()))) return 1;
    for (std::string_view s : unicodeSpaces) {
        if (text.ends_with(s)) return s.size();
    }
    return 0;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
    while (size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

}  // namespace halvorine

#include "base/white_space.h"

namespace halvorine {

namespace {

// The UTF-8 forms of the white-space characters beyond ASCII: U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Each is
// a complete, well-formed sequence, so a byte-wise match at either end of a
// text is exactly a decoded white-space character there, and a malformed or
// cut sequence never matches.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white-space character that text starts with, 0 for none.
size_t spaceAtStart(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.front())) return 1;
    for (std::string_view space : kWideSpaces) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

size_t spaceAtEnd(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.back())) return 1;
    for (std::string_view space : kWideSpaces) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

}  // namespace

std::string_view TrimLeftSpace(std::string_view text) {
    while (size_t n = spaceAtStart(text)) text.remove_prefix(n);
    return text;
}

std::string_view TrimRightSpace(std::string_view text) {
    while (size_t n = spaceAtEnd(text)) text.remove_suffix(n);
    return text;
}

std::string_view TrimSpaceChars(std::string_view text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace halvorine

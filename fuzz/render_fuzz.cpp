// The renderers and the wrapping they use take any text: no input may crash
// them, make them loop, or lose or invent a byte of the value.
//
// Input: two bytes choose the width and indent, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "display/color_json.h"
#include "display/plain_json.h"
#include "display/wrap.h"

using namespace halvorine;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Width from one byte: mostly inside the limits, sometimes 0 or below 7.
int widthFrom(uint8_t b) {
    if (b < 8) return b;  // 0 and the narrow widths outside the limits
    if (b == 255) return -1;
    return b;
}

// Undoes multiLines for a call inside its limits with an empty suffix, and
// checks every line against its budget on the way.
void checkWrapped(std::string_view text, std::string_view out, int indent, int width) {
    const size_t contLead = static_cast<size_t>(std::min(indent, width / 2)) + 1;
    std::string joined;
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t feed = out.find('\n', start);
        std::string_view line = out.substr(start, feed == std::string_view::npos ? feed : feed - start);
        if (!first) {
            check(line.substr(0, contLead) == std::string(contLead, ' '));
            line.remove_prefix(contLead);
        }
        if (feed != std::string_view::npos) {
            check(line.ends_with(' '));
            line.remove_suffix(1);
        }
        check(line.size() <= static_cast<size_t>(first ? width - indent - 2 : width - static_cast<int>(contLead) - 2));
        joined += line;
        if (feed == std::string_view::npos) break;
        start = feed + 1;
        first = false;
    }
    std::string want;
    for (char c : text) {
        if (c == '\n') want += "\\n";
        else want += c;
    }
    check(joined == want);
}

// The coloured form is the plain form with colours and one more line feed,
// as long as nothing in the input looks like a colour or ends in a space (a
// closing "}, " loses its last byte to the comma in colour only).
bool comparable(std::string_view text) {
    if (text.find('\033') != std::string_view::npos) return false;
    return text.find(" \n") == std::string_view::npos && !text.ends_with(' ');
}

std::string stripColours(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\033') {
            size_t m = text.find('m', i);
            check(m != std::string_view::npos);
            i = m + 1;
            continue;
        }
        out += text[i++];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int width = widthFrom(data[0]);
    const int indent = static_cast<int8_t>(data[1]);
    std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

    std::string wrapped = multiLines(text, indent, width, "");
    if (width >= 7 && indent >= 0 && indent <= width - 2) checkWrapped(text, wrapped, indent, width);
    else check(wrapped == text);
    (void)multiLines(text, indent, width, "\\");

    std::string decoded = decodeEscapeText(text);
    check(decoded.size() <= text.size());

    std::string plain = PlainJSON(text, width);
    std::string colour = ColorJSON(text, "", width);
    check(colour.ends_with('\n'));
    if (comparable(text)) check(stripColours(colour) == plain + "\n");
    return 0;
}

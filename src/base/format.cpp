#include "base/format.h"

#include <utility>

#include "base/utf8.h"

namespace halvorine {

namespace {

// Code points beyond ASCII that a terminal does not show as a mark of their
// own: C1 controls, spaces other than the blank, invisible format characters
// (bidirectional overrides and tags among them), private use and
// non-characters.
bool invisible(char32_t r) {
    // The mask test matches the last two code points of each plane: 0x1FFFE & 0xFFFE is 0xFFFE,
    // and so is 0x1FFFF & 0xFFFE.
    return (r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x61C || r == 0x1680 || r == 0x180E ||
           (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) ||
           r == 0x3000 || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
           (r & 0xFFFE) == 0xFFFE || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000;
}

// Appends prefix and value in lower-case hexadecimal, zero-padded to digits places.
void appendHex(std::string& out, std::string_view prefix, char32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += prefix;
    // Takes the highest digit first: 0x200B with four places uses shifts 12, 8, 4 and 0 and gives
    // "200b".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            auto [rune, len] = DecodeUtf8(text.substr(i));
            // A zero length marks bytes that do not decode. Just one byte is escaped and decoding
            // resumes at the next, so valid text after a stray byte is kept.
            if (len == 0) {
                appendHex(out, "\\x", c, 2);
                ++i;
                continue;
            }
            if (invisible(rune)) {
                if (rune < 0x10000) appendHex(out, "\\u", rune, 4);
                else appendHex(out, "\\U", rune, 8);
            } else {
                out.append(text.substr(i, len));
            }
            i += len;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    appendHex(out, "\\x", c, 2);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

namespace {

// A verb that does not suit the argument's kind breaks out of the switch to the fallback at the
// end, as an unknown verb does. The plus sign shows only in that fallback: "%+d" with 5 gives "5".
void appendArg(std::string& out, char verb, bool plus, const FormatArg& arg) {
    switch (verb) {
        case 's':
            if (arg.isText()) { out.append(arg.text()); return; }
            break;
        case 'q':
            if (arg.isText()) { out += Quote(arg.text()); return; }
            break;
        case 'd':
            if (!arg.isText()) { out += std::to_string(arg.number()); return; }
            break;
        case 'c':
            if (!arg.isText()) { out += static_cast<char>(arg.number()); return; }
            break;
        case 'v':
            if (arg.isText()) out.append(arg.text());
            else out += std::to_string(arg.number());
            return;
        default:
            break;
    }
    out += "%!";
    if (plus) out += '+';
    out += verb;
    out += '(';
    if (arg.isText()) out.append(arg.text());
    else out += std::to_string(arg.number());
    out += ')';
}

}  // namespace

std::string Format(std::string_view format, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(format.size() + 32);
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 >= format.size()) {
            out += "%!(NOVERB)";
            break;
        }
        char verb = format[++i];
        bool plus = false;
        if (verb == '+' && i + 1 < format.size()) {
            plus = true;
            verb = format[++i];
        }
        if (verb == '%') {
            out += '%';
            continue;
        }
        if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
            continue;
        }
        appendArg(out, verb, plus, *next++);
    }
    if (next != args.end()) {
        out += "%!(EXTRA ";
        for (bool first = true; next != args.end(); ++next, first = false) {
            if (!first) out += ", ";
            if (next->isText()) out.append(next->text());
            else out += std::to_string(next->number());
        }
        out += ')';
    }
    return out;
}

std::string CutText(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // The marker's count has at most as many digits as the text's size.
    std::size_t markerRoom = std::string_view("...[ bytes cut]").size() + std::to_string(text.size()).size();
    std::size_t keep = limit > markerRoom ? limit - markerRoom : 0;
    // Back to the start of a character (a continuation byte is 10xxxxxx),
    // which is at most three bytes back in valid UTF-8.
    for (int back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80; ++back) --keep;
    return std::string(text.substr(0, keep)) + "...[" + std::to_string(text.size() - keep) + " bytes cut]";
}

}  // namespace halvorine

/*
 * Expands printf-like formats with typed arguments and quotes text with escapes. Format goes
 * through the format once, takes an argument for each verb other than "%%" and leaves its
 * rendering to appendArg, which uses Quote for q. Mismatches do not make it fail: a wrong type, a
 * missing or surplus argument and a percent sign at the very end appear in the result as markers
 * beginning with "%!".
 */
#include "process/format.h"

#include <cstdio>

namespace halvorine {

std::string Quote(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Valid multi-byte UTF-8 sequences stay as they are; only the bytes
        // that are not printable on their own are escaped.
        int len = 0;
        // 0xC0, 0xC1 and bytes above 0xF4 start no valid UTF-8 sequence, so they keep length 0 and
        // are escaped.
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3;
        else if (c >= 0xF0 && c <= 0xF4) len = 4;
        // A sequence cut short by the end of the text fails here, and its bytes are escaped one by
        // one.
        if (len > 0 && i + len <= text.size()) {
            bool valid = true;
            // Continuation bytes have the top bits 10. C3 A9 is copied as a pair; in C3 28 only C3
            // is escaped, and 28 is then examined by itself as "(".
            for (int k = 1; k < len; ++k) {
                if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) valid = false;
            }
            if (valid) {
                out.append(text.substr(i, len));
                i += len;
                continue;
            }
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
                if (c < 0x20 || c >= 0x7F) {
                    // The escape takes four characters, such as \x1b, and a terminator, which fit
                    // in the buffer.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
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

// A verb that suits the argument's type returns from inside the switch; leaving it by break means
// a mismatch. The text abc for "%d" gives "%!d(abc)".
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
            // The number becomes one byte, not the UTF-8 form of a code point.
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
    // The plus does not change how a matching argument is written; it is repeated here so that the
    // marker shows the verb as given.
    if (plus) out += '+';
    out += verb;
    out += '(';
    if (arg.isText()) out.append(arg.text());
    else out += std::to_string(arg.number());
    out += ')';
}

}  // namespace

std::string Format(std::string_view format, FormatArgs args) {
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
        // The plus is a flag only if something follows it. In a format that ends in "%+" it is
        // itself the verb and ends up in a marker.
        if (verb == '+' && i + 1 < format.size()) {
            plus = true;
            verb = format[++i];
        }
        // Handled before the arguments are looked at, so "%%" uses none up.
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
    // Arguments left over are listed at the end: "%s" with a, 5 and b gives "a%!(EXTRA 5, b)".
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

}  // namespace halvorine

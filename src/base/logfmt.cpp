/*
 * Builds a log line field by field at the end of the caller's string: the key goes in as given,
 * and the value is scanned first to choose between the plain and the quoted form.
 */
#include "base/logfmt.h"

#include <algorithm>

namespace halvorine {
namespace {

bool printable(unsigned char c) { return c > 0x20 && c < 0x7f; }

bool needsQuotes(std::string_view value) {
    return value.empty() || std::any_of(value.begin(), value.end(), [](char c) {
               auto byte = static_cast<unsigned char>(c);
               return !printable(byte) || c == '"' || c == '=' || c == '\\';
           });
}

}  // namespace

void AppendField(std::string& line, std::string_view key, std::string_view value) {
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    if (!needsQuotes(value)) {
        line += value;
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    line += '"';
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': line += "\\\""; break;
            case '\\': line += "\\\\"; break;
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            case '\t': line += "\\t"; break;
            default:
                // printable() leaves out the space so that it forces quotes; inside them it stands
                // as itself.
                if (printable(byte) || c == ' ') {
                    line += c;
                } else {
                    line += "\\x";
                    // The byte 0x1b gives 1 and 11, written as \x1b. The unsigned cast keeps the
                    // index from going negative for bytes from 0x80 up.
                    line += kHex[byte >> 4];
                    line += kHex[byte & 15];
                }
        }
    }
    line += '"';
}

}  // namespace halvorine

#include "base/logfmt.h"

#include <algorithm>

#include "base/utf8.h"

namespace halvorine {
namespace {

bool printable(unsigned char c) { return c > 0x20 && c < 0x7f; }

bool needsQuotes(std::string_view value) {
    return value.empty() || std::any_of(value.begin(), value.end(), [](char c) {
               auto byte = static_cast<unsigned char>(c);
               return !printable(byte) || c == '"' || c == '=' || c == '\\';
           });
}

void appendControl(std::string& out, unsigned code) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[(code >> 4) & 15];
    out += kHex[code & 15];
}

// Appends the escaped form of the character that text starts with; returns
// the bytes of text it stood for.
std::size_t appendEscaped(std::string& out, std::string_view text) {
    auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) {
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7f) appendControl(out, byte);
                else out += static_cast<char>(byte);
        }
        return 1;
    }
    Utf8Char c = DecodeUtf8(text);
    if (c.length == 0) {
        out += "\\ufffd";
        return 1;
    }
    // C1 controls, the 8-bit CSI among them, which a terminal may obey.
    if (c.code < 0xa0) appendControl(out, static_cast<unsigned>(c.code));
    else out.append(text.substr(0, c.length));
    return c.length;
}

}  // namespace

void AppendField(std::string& line, std::string_view key, std::string_view value, std::size_t limit) {
    if (!line.empty()) line += ' ';
    line += key;
    line += '=';
    if (!needsQuotes(value) && value.size() <= limit) {
        line += value;
        return;
    }
    const std::size_t start = line.size();
    line += '"';
    // Room for the marker and the closing quote, kept while the value is
    // written so that a cut can fall back to the last character that fit.
    const std::size_t markerRoom = std::string_view("...[ bytes cut]\"").size() + std::to_string(value.size()).size();
    std::size_t fitSize = line.size(), fitAt = 0;
    std::size_t at = 0;
    while (at < value.size()) {
        at += appendEscaped(line, value.substr(at));
        if (line.size() - start + 1 > limit) {
            line.resize(fitSize);
            line += "...[" + std::to_string(value.size() - fitAt) + " bytes cut]\"";
            return;
        }
        if (line.size() - start + markerRoom <= limit) {
            fitSize = line.size();
            fitAt = at;
        }
    }
    line += '"';
}

}  // namespace halvorine

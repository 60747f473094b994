// Case helpers for the engine's texts, ASCII only: setting names and modes,
// and system messages that read after a colon.
#pragma once

#include <string>
#include <string_view>

namespace halvorine {

inline std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// "Connection refused" as it reads after a colon: "connection refused".
inline std::string LowerFirst(std::string text) {
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace halvorine

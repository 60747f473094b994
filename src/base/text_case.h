// ASCII case. The words of the configuration and the names of the settings
// language are ASCII; bytes beyond it are left as they are, whatever the
// locale.
#pragma once

#include <string>
#include <string_view>

namespace halvorine {

constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

inline bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

// The text with its first letter in lower case, as a system's message reads
// after a colon: "no such file or directory".
inline std::string LowerFirst(std::string text) {
    if (!text.empty()) text[0] = LowerAscii(text[0]);
    return text;
}

}  // namespace halvorine

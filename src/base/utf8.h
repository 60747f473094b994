// UTF-8 decoding.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvorine {

struct Utf8Char {
    char32_t code = 0;
    size_t length = 0;  // 0: no valid sequence
};

// The character that text starts with, or length 0 when its bytes form no
// valid sequence (overlong forms, surrogates and values beyond U+10FFFF
// included). ASCII bytes are characters of length 1.
Utf8Char DecodeUtf8(std::string_view text);

}  // namespace halvorine

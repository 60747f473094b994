/*
 * Reads one character from the front of a text: the lead byte fixes the length and the range of
 * the second byte, and each later byte adds six bits.
 */
#include "base/utf8.h"

namespace halvorine {

Utf8Char DecodeUtf8(std::string_view text) {
    if (text.empty()) return {};
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) return {c, 1};
    size_t len = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, low = 0xA0;
    else if (c == 0xED) len = 3, high = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, low = 0x90;
    else if (c == 0xF4) len = 4, high = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    if (len == 0 || text.size() < len) return {};
    // Keeps the lead byte's own bits. E2 82 AC has length 3, so E2 & 0F gives 2, and the loop
    // makes it 0x82, then 0x20AC.
    char32_t code = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        unsigned char b = static_cast<unsigned char>(text[k]);
        if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) return {};
        code = (code << 6) | (b & 0x3F);
    }
    return {code, len};
}

}  // namespace halvorine

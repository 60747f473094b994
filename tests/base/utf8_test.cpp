#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorine {
namespace {

// The edges of well-formed UTF-8: the quoting of texts and the JSON encoder
// both copy what this accepts and escape what it refuses.
TEST(DecodeUtf8, AcceptsExactlyTheWellFormedSequences) {
    const struct {
        std::string bytes;
        char32_t code;
        size_t length;
    } cases[] = {
        {"a", U'a', 1},
        {"\xC2\x80", 0x80, 2},
        {"\xDF\xBF", 0x7FF, 2},
        {"\xE0\xA0\x80", 0x800, 3},
        {"\xED\x9F\xBF", 0xD7FF, 3},
        {"\xEE\x80\x80", 0xE000, 3},
        {"\xF0\x90\x80\x80", 0x10000, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xE2\x80\xA8z", 0x2028, 3},  // only the first character counts
        {"\xC0\x80", 0, 0},            // overlong forms
        {"\xC1\xBF", 0, 0},
        {"\xE0\x9F\xBF", 0, 0},
        {"\xF0\x8F\xBF\xBF", 0, 0},
        {"\xED\xA0\x80", 0, 0},        // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},    // beyond U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
        {"\x80", 0, 0},                // a continuation byte alone
        {"\xE2\x80", 0, 0},            // cut short
        {"\xE2\x28\xA1", 0, 0},        // a continuation that is not one
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        Utf8Char got = DecodeUtf8(c.bytes);
        EXPECT_EQ(got.length, c.length) << testing::PrintToString(c.bytes);
        EXPECT_EQ(static_cast<uint32_t>(got.code), static_cast<uint32_t>(c.code));
    }
}

}  // namespace
}  // namespace halvorine

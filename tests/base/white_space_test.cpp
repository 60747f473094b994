/*
 * Checks the trimming functions on strings whose blanks may be one, two or three bytes long in
 * UTF-8. TrimSpace works on both ends and its left and right forms on one, while TrimSpaceChars
 * knows no blank but the ASCII space. Inner blanks and malformed bytes have to survive.
 */
#include "base/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorine {
namespace {

TEST(WhiteSpace, TrimsAsciiAndEveryUnicodeWhiteSpaceCharacter) {
    // U+2000, U+2005 and U+200A are the two ends and an inner point of one run of space
    // characters.
    const std::string spaces[] = {" ",        "\t",       "\n",       "\v",       "\f",       "\r",
                                  "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85",
                                  "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                  "\xE2\x81\x9F", "\xE3\x80\x80"};
    for (const std::string& s : spaces) {
        SCOPED_TRACE(testing::PrintToString(s));
        // The blank between x and y stays, and the doubled one at the end shows that trimming
        // repeats until it meets text.
        EXPECT_EQ(TrimSpace(s + "x" + s + "y" + s + s), "x" + s + "y");
        EXPECT_EQ(TrimLeftSpace(s + "x" + s), "x" + s);
        EXPECT_EQ(TrimRightSpace(s + "x" + s), s + "x");
    }
}

TEST(WhiteSpace, LeavesOtherAndMalformedBytesAlone) {
    const std::string kept[] = {
        "\xE2\x80\x8B",  // zero width space: not white space
        "\xEF\xBB\xBF",  // byte order mark
        "\xC2",          // cut sequence
        "\xA0",          // stray continuation byte
        "\xE2\x80",      // cut three-byte space
        "\xC0\xA0",      // overlong form of a space
    };
    for (const std::string& k : kept) {
        SCOPED_TRACE(testing::PrintToString(k));
        // The added space directly follows the cut sequences, and must not be taken for their
        // missing byte.
        EXPECT_EQ(TrimSpace(" " + k + " "), k);
        EXPECT_EQ(TrimSpace(k), k);
    }
    EXPECT_EQ(TrimSpace(std::string("\0", 1)), std::string("\0", 1));
    EXPECT_EQ(TrimSpace(" \t\xC2\xA0 "), "");
    EXPECT_EQ(TrimSpace(""), "");
}

TEST(TrimSpaceChars, RemovesOnlyTheSpaceCharacter) {
    // Trimming stops at the tab, so the space in front of it is kept.
    EXPECT_EQ(TrimSpaceChars("  a b \t "), "a b \t");
    EXPECT_EQ(TrimSpaceChars("\t{ "), "\t{");
    EXPECT_EQ(TrimSpaceChars("    "), "");
}

}  // namespace
}  // namespace halvorine

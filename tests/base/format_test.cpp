/*
 * Compares finished strings against what the formatter and the quoter return. Format is fed
 * matching arguments first, then arguments that themselves look like formats, then formats that do
 * not fit their arguments. A mismatch is expected to show up inside the output as a %!...(...)
 * marker, not as a failure. The last test drives Quote directly with a table of byte strings.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace halvorine {
namespace {

TEST(Format, FillsEachVerbFromItsArgument) {
    const std::string value = "v";
    EXPECT_EQ(Format("plain text"), "plain text");
    EXPECT_EQ(Format("%s and %s", {"a", value}), "a and v");
    EXPECT_EQ(Format("%d/%d/%d", {0, -42, 4294967295ul}), "0/-42/4294967295");
    EXPECT_EQ(Format("%v %v", {"text", 7}), "text 7");
    EXPECT_EQ(Format("%+v", {"{Name:x}"}), "{Name:x}");
    EXPECT_EQ(Format("%c[0m", {27}), "\033[0m");
    EXPECT_EQ(Format("%c", {'x'}), "x");
    EXPECT_EQ(Format("100%% of %s", {"it"}), "100% of it");
    EXPECT_EQ(Format("%q", {"say \"hi\"\\\n"}), "\"say \\\"hi\\\"\\\\\\n\"");
}

TEST(Format, NeverReadsAnArgumentAsAFormat) {
    // Expanding the inserted text a second time would shrink the %% of the path to one sign and
    // look for arguments to its %d and %s.
    EXPECT_EQ(Format("open %s: %s", {"/tmp/%d%s%%", "%v"}), "open /tmp/%d%s%%: %v");
    EXPECT_EQ(Format("%q", {"%d"}), "\"%d\"");
}

TEST(Format, ShowsFaultyFormatsWithoutLosingAnything) {
    EXPECT_EQ(Format("%s and %d"), "%!s(MISSING) and %!d(MISSING)");
    EXPECT_EQ(Format("%d", {"text"}), "%!d(text)");
    EXPECT_EQ(Format("%s", {5}), "%!s(5)");
    // Surplus arguments are gathered into one marker after the text, in their order and parted by
    // a comma.
    EXPECT_EQ(Format("x", {"a", 1}), "x%!(EXTRA a, 1)");
    EXPECT_EQ(Format("50%"), "50%!(NOVERB)");
}

TEST(Quote, EscapesWhatATerminalWouldNotShowAsItself) {
    // The explicit length 4 keeps the string that starts with a NUL from ending there. Some
    // literals are split, as in "\xc2\xa0" "b", because a hex escape would otherwise swallow the
    // following hex digits.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"yes", "\"yes\""},
        {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        {std::string("\0\x01\x1b\x7f", 4), "\"\\x00\\x01\\x1b\\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92\""},
        // Bytes that are no valid UTF-8: stray, truncated, overlong,
        // surrogate and beyond U+10FFFF.
        {"\xff\xc3", "\"\\xff\\xc3\""},
        {"\xc0\xaf", "\"\\xc0\\xaf\""},
        {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},
        {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
        // C1 controls (CSI among them), unusual spaces and bidirectional
        // overrides could rearrange or hide the diagnostic on a terminal.
        {"\xc2\x9b" "31m", "\"\\u009b31m\""},
        {"a\xc2\xa0" "b", "\"a\\u00a0b\""},
        {"\xe2\x80\xae" "txt", "\"\\u202etxt\""},
        {"\xef\xbb\xbf", "\"\\ufeff\""},
        {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

}  // namespace
}  // namespace halvorine

#include "base/logfmt.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorine {
namespace {

TEST(LogFields, ValuesThatCouldBreakALineOrReachATerminalAreQuotedAndEscaped) {
    struct Case {
        std::string value;
        const char* field;
    } cases[] = {
        {"TLSv1.3", "k=TLSv1.3"},
        {"127.0.0.1:443", "k=127.0.0.1:443"},
        {"", "k=\"\""},
        {"CN=alice,O=Example", "k=\"CN=alice,O=Example\""},
        {"<:443 -> b:80>", "k=\"<:443 -> b:80>\""},
        {"say \"hi\"", "k=\"say \\\"hi\\\"\""},
        {"back\\slash", "k=\"back\\\\slash\""},
        {"two\nlines\r\tx", "k=\"two\\nlines\\r\\tx\""},
        {"\x1b[31mred", "k=\"\\u001b[31mred\""},
        {std::string("nul\0del\x7f", 8), "k=\"nul\\u0000del\\u007f\""},
        // Valid UTF-8 stays; C1 controls (the CSI U+009B here) do not reach
        // a terminal; a byte that is no character is the replacement's.
        {"caf\xc3\xa9 \xc2\x9b" "2J", "k=\"caf\xc3\xa9 \\u009b2J\""},
        {"\x9b" "2J \xff\xc3", "k=\"\\ufffd2J \\ufffd\\ufffd\""},
        {"\xed\xa0\x80", "k=\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is no character
    };
    for (const auto& c : cases) {
        std::string line;
        AppendField(line, "k", c.value);
        EXPECT_EQ(line, c.field) << c.value;
    }
}

// The limit holds for the value as written; a cut falls between characters
// (never inside an escape or a UTF-8 sequence) and tells how much is gone.
TEST(LogFields, ALongValueIsCutToItsLimitWithAMarker) {
    struct Case {
        std::string value;
        size_t limit;
        const char* field;
    } cases[] = {
        {"abcdef", 6, "k=abcdef"},
        {std::string(40, 'a'), 40, "k=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {std::string(41, 'a'), 40, "k=\"aaaaaaaaaaaaaaaaaaaaa...[20 bytes cut]\""},
        {std::string(30, '\n'), 40, "k=\"\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n...[20 bytes cut]\""},
        {std::string(30, '\x01'), 40, "k=\"\\u0001\\u0001\\u0001...[27 bytes cut]\""},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 26,
         "k=\"\xc3\xa9\xc3\xa9\xc3\xa9...[20 bytes cut]\""},
        {"short but quoted", 40, "k=\"short but quoted\""},
    };
    for (const auto& c : cases) {
        std::string line;
        AppendField(line, "k", c.value, c.limit);
        EXPECT_EQ(line, c.field) << c.value;
        EXPECT_LE(line.size() - 2, c.limit) << c.value;
    }
}

TEST(LogFields, FieldsAfterTheFirstAreSeparatedByOneSpace) {
    // The separator goes in front of a field once the line holds text, which leaves no blank at
    // either end.
    std::string line;
    AppendField(line, "a", "1");
    AppendField(line, "b", "two words");
    AppendField(line, "c", "3");
    EXPECT_EQ(line, "a=1 b=\"two words\" c=3");
}

}  // namespace
}  // namespace halvorine

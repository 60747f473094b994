/*
 * Checks how key=value fields are added to a log line. AppendField extends the caller's string in
 * place, so the table starts from an empty line for each case, while the second test builds one
 * line by three calls.
 */
#include "base/logfmt.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorine {
namespace {

TEST(LogFields, ValuesThatCouldBreakALineOrReachATerminalAreQuotedAndEscaped) {
    struct Case {
        // A std::string, so that a value can hold a NUL: the eight bytes of "nul\0del\x7f" would
        // end after three as a plain literal.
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
        {"\x1b[31mred", "k=\"\\x1b[31mred\""},
        {std::string("nul\0del\x7f", 8), "k=\"nul\\x00del\\x7f\""},
        // Bytes above ASCII, the 8-bit CSI (\x9b) among them, never go out raw.
        {"caf\xc3\xa9 \x9b" "2J", "k=\"caf\\xc3\\xa9 \\x9b2J\""},
    };
    for (const auto& c : cases) {
        std::string line;
        AppendField(line, "k", c.value);
        EXPECT_EQ(line, c.field) << c.value;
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

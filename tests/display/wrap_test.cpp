/*
 * Checks how a long value is broken into lines under its column, and how three escapes are turned
 * back into signs for display. multiLines is driven by a table of cases, each with its input and
 * the exact text wanted, plus one test that measures line widths on a long value. decodeEscapeText
 * has a table of its own. Both are tested as functions from string to string.
 */
#include "display/wrap.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace halvorine {
namespace {

std::string sp(size_t n) { return std::string(n, ' '); }

struct WrapCase {
    const char* name;
    std::string text;
    int indent;
    int width;
    std::string suffix;
    std::string want;
};
// GoogleTest finds this by its name and signature and prints a failing parameter by its case name
// instead of a dump of its bytes.
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class MultiLinesTest : public testing::TestWithParam<WrapCase> {};

TEST_P(MultiLinesTest, BreaksUnderTheValueColumn) {
    const WrapCase& c = GetParam();
    EXPECT_EQ(multiLines(c.text, c.indent, c.width, c.suffix), c.want);
}

const std::string letters = "abcdefghijklmnopqrstuvwxyz";

// The first piece holds width - indent - 2 bytes. Later lines are indented by one more than the
// smaller of indent and width / 2, and hold what is left after the same 2. For indent 4 and width
// 10 that gives 4 bytes, then 5 blanks and 3 bytes. For indent 70 and width 120 it gives 48 bytes,
// then 61 blanks and 57 bytes. The suffix is not taken off the budget, and lengths are bytes, so a
// character may be cut in two.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiLinesTest,
    testing::Values(
        WrapCase{"width_zero_keeps_everything", std::string(300, 'x') + "\n\n" + letters, 4, 0, "",
                 std::string(300, 'x') + "\n\n" + letters},
        WrapCase{"empty_text", "", 4, 120, "", ""},
        WrapCase{"three_lines", "abcdefghij", 4, 10, "", "abcd \n" + sp(5) + "efg \n" + sp(5) + "hij"},
        WrapCase{"exactly_the_first_budget", "abcd", 4, 10, "", "abcd"},
        WrapCase{"one_byte_over", "abcde", 4, 10, "", "abcd \n" + sp(5) + "e"},
        WrapCase{"suffix_after_each_break", letters, 4, 20, "X", "abcdefghijklmn X\n" + sp(5) + "opqrstuvwxyz"},
        WrapCase{"line_feed_shows_as_escape", "ab\ncd", 2, 20, "", "ab\\n \n" + sp(3) + "cd"},
        WrapCase{"trailing_line_feed_leaves_indented_empty_piece", "ab\n", 2, 20, "",
                 "ab\\n \n" + sp(3)},
        WrapCase{"empty_first_budget", "abcd", 8, 10, "", " \n" + sp(6) + "ab \n" + sp(6) + "cd"},
        WrapCase{"continuation_indent_capped_at_half_width", std::string(48 + 57 + 10, 'v'), 70, 120, "",
                 std::string(48, 'v') + " \n" + sp(61) + std::string(57, 'v') + " \n" + sp(61) +
                     std::string(10, 'v')},
        WrapCase{"multibyte_character_split_at_break", "abc\xC3\xA9z", 4, 10, "",
                 "abc\xC3 \n" + sp(5) + "\xA9z"},
        // Outside the limits the budgets would not use the text up.
        WrapCase{"indent_past_width_unwrapped", letters, 9, 10, "", letters},
        WrapCase{"negative_indent_unwrapped", letters, -1, 10, "", letters},
        WrapCase{"narrow_width_unwrapped", letters, 0, 6, "", letters},
        WrapCase{"negative_width_unwrapped", letters, 0, -20, "", letters},
        WrapCase{"largest_width_does_not_overflow", letters, 4, INT_MAX, "", letters}),
    [](const testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

TEST(MultiLines, FullLinesAreWidthLessOneWide) {
    // With an empty suffix, and indent bytes of caller text before the value,
    // every broken line is width - 1 visible bytes.
    const int indent = 22;
    const int width = 120;
    // The first piece holds 120 - 22 - 2 = 96 bytes, so with the 22 dots and the blank before the
    // break the line is 119 wide. Later lines are 23 blanks, 95 bytes and a blank, again 119.
    std::string out = std::string(indent, '.') + multiLines(std::string(1000, 'v'), indent, width, "");
    size_t start = 0;
    while (true) {
        size_t feed = out.find('\n', start);
        if (feed == std::string::npos) break;
        EXPECT_EQ(feed - start, static_cast<size_t>(width - 1));
        start = feed + 1;
    }
    // The rest after the last line feed has no fixed length, only the same upper limit.
    EXPECT_LE(out.size() - start, static_cast<size_t>(width - 1));
}

// The input is JSON text and must stay so: escapes for line feeds, quotation marks, backslashes
// and other characters are kept, and only the forms for &, < and > are replaced, in one pass from
// left to right.
TEST(DecodeEscapeText, UndoesOnlyTheThreeHtmlEscapes) {
    const struct {
        std::string in, want;
    } cases[] = {
        {"a\\u0026b\\u003cc\\u003e", "a&b<c>"},
        {"\\u003C\\u003E", "\\u003C\\u003E"},  // upper-case hex is not ours
        {"\\n\\\"\\\\\\u0027\\u00e9", "\\n\\\"\\\\\\u0027\\u00e9"},
        {"\\\\u0026", "\\&"},  // knows nothing of escaped backslashes
        {"\\u002", "\\u002"},
        {"\\u0026u003c", "&u003c"},  // replaced text is not scanned again
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeEscapeText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace halvorine

#include "display/color_json.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorine {
namespace {

std::string sp(size_t n) { return std::string(n, ' '); }

// The four output forms, spelt out independently of the renderer.
std::string piece(const std::string& colour, const std::string& text) {
    return "\033[" + colour + "m" + text + "\033[0m";
}
std::string line(const std::string& colour, const std::string& text) { return piece(colour, text) + "\n"; }
std::string doublePiece(const std::string& c1, const std::string& t1, const std::string& c2, const std::string& t2) {
    return "\033[" + c1 + "m" + t1 + "\033[" + c2 + "m" + t2 + "\033[0m";
}
std::string key(const std::string& k, const std::string& colour = "34") {
    return doublePiece(colour, k, "31;1", ": ");
}
const std::string noComma = line("31;1", "");
const std::string comma = line("31;1", ",");

struct ColorCase {
    const char* name;
    std::string in;
    std::string want;  // without the final extra line feed
};
void PrintTo(const ColorCase& c, std::ostream* os) { *os << c.name; }

class ColorJsonTest : public testing::TestWithParam<ColorCase> {};

TEST_P(ColorJsonTest, RendersAtWidth120) {
    EXPECT_EQ(ColorJSON(GetParam().in, "", 120), GetParam().want + "\n");
}

const std::string hundred = std::string(50, 'a') + std::string(50, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, ColorJsonTest,
    testing::Values(
        ColorCase{"empty_text", "", piece("38;5;205", "") + noComma},
        ColorCase{"number", "    \"port\": 443,", key("    \"port\"") + piece("38;5;205", "443") + comma},
        ColorCase{"boolean", "    \"port\": false,", key("    \"port\"") + piece("32", "false") + comma},
        ColorCase{"null_without_comma", "    \"port\": null", key("    \"port\"") + piece("38;5;209", "null") + noComma},
        ColorCase{"empty_list_and_object", "  \"a\": [],\n  \"b\": {}",
                  key("  \"a\"") + piece("35;1", "[]") + comma + key("  \"b\"") + piece("35;1", "{}") + noComma},
        ColorCase{"key_opening_object_has_no_comma_part", "  \"a\": {", key("  \"a\"") + line("35;1", "{")},
        ColorCase{"closing_with_comma", "    },", doublePiece("35;1", "    }", "31;1", ",") + "\n"},
        ColorCase{"brackets_and_comments", "{\n  // c\n}", line("35;1", "{") + line("37", "  // c") + line("35;1", "}")},
        ColorCase{"string_decoded", "  \"k\": \"\\u0026\\u003c\\u003e\"", key("  \"k\"") + piece("38;5;33", "\"&<>\"") + noComma},
        ColorCase{"long_string_is_one_piece_with_its_breaks",
                  sp(12) + "\"custom\": \"" + hundred + "\",",
                  key(sp(12) + "\"custom\"") +
                      piece("38;5;33", "\"" + hundred.substr(0, 95) + " \n" + sp(23) + hundred.substr(95) + "\"") +
                      comma},
        ColorCase{"escaped_line_feeds", sp(12) + "\"custom\": \"one\\ntwo\\nthree\",",
                  key(sp(12) + "\"custom\"") + line("38;5;33", "\"one") + line("38;5;33", sp(23) + "two") +
                      piece("38;5;33", sp(23) + "three\"") + comma},
        // Element values carry their indentation, so only the white-space
        // rule for "{" still sees a bracket.
        ColorCase{"array_elements", "  \"a\": [\n    true,\n    {\n      \"b\": 1\n    }\n  ]",
                  key("  \"a\"") + line("35;1", "[") + piece("38;5;205", "    true") + comma +
                      piece("35;1", "    {") + noComma + key("      \"b\"") + piece("38;5;205", "1") + noComma +
                      line("35;1", "    }") + line("35;1", "  ]")},
        // Lines are classified on spaces alone, values on all white space.
        ColorCase{"brace_element_after_other_white_space", "  \"a\": [\n\t{\xC2\xA0\n  ]",
                  key("  \"a\"") + line("35;1", "[") + piece("35;1", "\t{\xC2\xA0") + noComma +
                      line("35;1", "  ]")}),
    [](const testing::TestParamInfo<ColorCase>& info) { return std::string(info.param.name); });

TEST(ColorJson, KeyColourAppliesToKeysOnly) {
    EXPECT_EQ(ColorJSON("{\n  \"a\": \"x\",\n  \"b\": [\n    \"y\"\n  ]\n}", "1;36", 120),
              line("35;1", "{") + key("  \"a\"", "1;36") + piece("38;5;33", "\"x\"") + comma +
                  key("  \"b\"", "1;36") + line("35;1", "[") + piece("38;5;33", "    \"y\"") + noComma +
                  line("35;1", "  ]") + line("35;1", "}") + "\n");
}

TEST(ColorJson, EveryLineEndsWithAReset) {
    std::string out = ColorJSON("{\n# c\n  \"a\": [\n    1,\n    \"x\\ny\"\n  ],\n  \"b\": null\n}", "", 120);
    ASSERT_TRUE(out.ends_with("\n\n"));
    size_t start = 0;
    for (size_t feed; (feed = out.find('\n', start)) != std::string::npos && feed + 1 < out.size(); start = feed + 1) {
        EXPECT_TRUE(out.substr(start, feed - start).ends_with("\033[0m")) << out.substr(start, feed - start);
    }
}

}  // namespace
}  // namespace halvorine

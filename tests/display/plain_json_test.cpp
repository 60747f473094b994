#include "display/plain_json.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorine {
namespace {

std::string sp(size_t n) { return std::string(n, ' '); }

struct PlainCase {
    const char* name;
    std::string in;
    std::string want;
};
void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

class PlainJsonTest : public testing::TestWithParam<PlainCase> {};

TEST_P(PlainJsonTest, RendersAtWidth120) { EXPECT_EQ(PlainJSON(GetParam().in, 120), GetParam().want); }

const std::string hundred = std::string(50, 'a') + std::string(50, 'b');

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainJsonTest,
    testing::Values(
        PlainCase{"empty_text_is_one_line_feed", "", "\n"},
        PlainCase{"document_passes_through",
                  "{\n    \"user\": \"nobody\",\n    \"port\": 443,\n    \"tls\": false,\n    \"certs\": [],\n"
                  "    \"tunnels\": null\n}",
                  "{\n    \"user\": \"nobody\",\n    \"port\": 443,\n    \"tls\": false,\n    \"certs\": [],\n"
                  "    \"tunnels\": null\n}\n"},
        PlainCase{"html_escapes_undone_in_strings", "    \"passphrase\": \"a\\u0026b\\u003cc\\u003e\",",
                  "    \"passphrase\": \"a&b<c>\",\n"},
        PlainCase{"escapes_kept_outside_strings", "    \"x\": \\u0026", "    \"x\": \\u0026\n"},
        PlainCase{"long_value_wraps_under_its_column",
                  sp(12) + "\"custom\": \"" + hundred + "\",",
                  sp(12) + "\"custom\": \"" + hundred.substr(0, 95) + " \n" + sp(23) + hundred.substr(95) + "\",\n"},
        PlainCase{"escaped_line_feeds_become_lines",
                  sp(12) + "\"custom\": \"one\\ntwo\\nthree\",",
                  sp(12) + "\"custom\": \"one\n" + sp(23) + "two\n" + sp(23) + "three\",\n"},
        PlainCase{"escaped_line_feed_pieces_are_decoded_and_never_wrapped",
                  "  \"k\": \"" + std::string(200, 'x') + "\\n\\u003c\",",
                  "  \"k\": \"" + std::string(200, 'x') + "\n" + sp(8) + "<\",\n"},
        PlainCase{"array_element_wraps_with_the_key_column",
                  sp(12) + "\"custom\": [\n" + sp(20) + "\"" + hundred + "\",\n" + sp(20) + "\"x\"\n" + sp(12) + "]",
                  sp(12) + "\"custom\": [\n" + sp(20) + "\"" + hundred.substr(0, 75) + " \n" + sp(23) +
                      hundred.substr(75) + "\",\n" + sp(20) + "\"x\"\n" + sp(12) + "]\n"},
        PlainCase{"element_with_colon_is_not_a_key",
                  "    \"ca\": [\n        \"a: b\",\n        \"c: d\"\n    ]",
                  "    \"ca\": [\n        \"a: b\",\n        \"c: d\"\n    ]\n"},
        PlainCase{"object_in_array_ends_the_array_state",
                  "    \"certs\": [\n        {\n            \"passphrase\": \"\\u0026\"\n        },\n"
                  "        {\n            \"cert\": \"\\u003e\"\n        }\n    ],",
                  "    \"certs\": [\n        {\n            \"passphrase\": \"&\"\n        },\n"
                  "        {\n            \"cert\": \">\"\n        }\n    ],\n"},
        PlainCase{"closing_comma_inside_array_is_an_element", "\"a\": [\n  ],\n  1\n]", "\"a\": [\n  ],\n  1\n]\n"},
        PlainCase{"comments_outside_arrays", "  // note\n#x\n\"a\": [\n// in\n#in\n]",
                  "  // note\n#x\n\"a\": [\n// in\n#in\n]\n"},
        PlainCase{"quote_column_is_first_occurrence_in_line", "\"x\\n\": \"x\\n\"",
                  "\"x\\n\": \"x\n" + sp(1) + "\"\n"},
        PlainCase{"stray_text_passes_through", "]]]\n: \n\xff\xfe,\n\"\n", "]]]\n: \n\xff\xfe,\n\"\n\n"}),
    [](const testing::TestParamInfo<PlainCase>& info) { return std::string(info.param.name); });

TEST(PlainJson, WidthZeroLeavesLongValuesWhole) {
    std::string in = "    \"custom\": \"" + std::string(300, 'c') + "\\u0026\"";
    EXPECT_EQ(PlainJSON(in, 0), "    \"custom\": \"" + std::string(300, 'c') + "&\"\n");
}

TEST(PlainJson, ValueColumnBeyondWidthLeavesValueWhole) {
    std::string in = std::string(200, ' ') + "\"k\": \"" + std::string(50, 'v') + "\"";
    EXPECT_EQ(PlainJSON(in, 120), in + "\n");
}

TEST(JsonLines, ClassifiesInOrderAndKeepsTheValueColumn) {
    JsonLines lines("{\n    \"listen\": {\n        \"port\": 1,\n        \"ca\": [\n            \"x\",\n"
                    "            \"y\"\n        ],\n    },\n# c\n");
    const struct {
        JsonLine::Kind kind;
        std::string value;
        bool comma;
        int column;
    } want[] = {
        {JsonLine::Bracket, "", false, 0},       {JsonLine::Key, "{", false, 14},
        {JsonLine::Key, "1", true, 16},          {JsonLine::Key, "[", false, 14},
        {JsonLine::Element, "            \"x\"", true, 14},
        {JsonLine::Element, "            \"y\"", false, 14},
        {JsonLine::ClosingComma, "", false, 14}, {JsonLine::ClosingComma, "", false, 14},
        {JsonLine::Comment, "", false, 14},      {JsonLine::Bare, "", false, 14},
    };
    JsonLine l;
    for (const auto& w : want) {
        ASSERT_TRUE(lines.next(l));
        EXPECT_EQ(l.kind, w.kind) << l.line;
        EXPECT_EQ(l.value, w.value) << l.line;
        EXPECT_EQ(l.comma, w.comma) << l.line;
        EXPECT_EQ(l.valueColumn, w.column) << l.line;
    }
    EXPECT_FALSE(lines.next(l));
}

}  // namespace
}  // namespace halvorine

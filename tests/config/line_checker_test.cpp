/*
 * Exercises a check that looks at two characters: the last one of the text so far and the first
 * one of the next line, both after trimming white space. From this pair checkJsonError decides
 * whether the line may follow, and returns either nothing or an error naming the line and file.
 * The tests are tables grouped by the first character of the line. It is a plausibility check and
 * no parser: with no text so far, even "}" or "," passes.
 */
#include "config/line_checker.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorine {
namespace {

const std::string kLeft = "Invalid left delimiter ({[) in line 7 of file /etc/x.json";
const std::string kRight = "Invalid right delimiter (}]) in line 7 of file /etc/x.json";
const std::string kQuote = "Invalid quotatine mark (\") in line 7 of file /etc/x.json";
const std::string kComma = "Invalid comma (,) in line 7 of file /etc/x.json";
const std::string kColon = "Invalid colon (:) in line 7 of file /etc/x.json";
const std::string kPass;

struct Case {
    std::string sofar;
    std::string line;
    std::string message;  // empty: the line passes
};

void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // The same file name and line number serve for each case. An ASSERT that fails returns
        // from this function, so the remaining cases of that table are not run.
        Err err = checkJsonError(c.sofar, c.line, "/etc/x.json", 7);
        SCOPED_TRACE("sofar [" + c.sofar + "] line [" + c.line + "]");
        if (c.message.empty()) {
            EXPECT_FALSE(err) << err->text;
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->text, c.message);
            EXPECT_EQ(err->code, 0);
        }
    }
}

// A line with nothing left after trimming has no first character to judge, so it passes even after
// "1" or a closed string.
TEST(LineChecker, BlankLinesAlwaysPass) {
    expectCases({
        {"", "", kPass},
        {"\"a\"", "   \t\r\v\f", kPass},
        {"1", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", kPass},  // Unicode blanks only
    });
}

// A text of blanks is trimmed to nothing and treated like no text. A colon is still refused, as it
// needs a quotation mark before it.
TEST(LineChecker, EmptyTextSoFarRefusesOnlyAColon) {
    expectCases({
        {"", ":1", kColon},
        {" \n\t", ": 1", kColon},  // blank counts as empty
        {"", "{", kPass},
        {"", "}", kPass},
        {"", "\"k\"", kPass},
        {"", ",", kPass},
        {"", "[", kPass},
        {"", "x", kPass},
    });
}

// After "{" a new bracket is refused because a key has to come first, while "[" may be followed
// directly by a value. After "a" or 1 a comma is missing.
TEST(LineChecker, OpeningBracketFollowsCommaColonOrOpeningSquareBracket) {
    expectCases({
        {"[1,", "{", kPass},
        {"\"k\":", "[", kPass},
        {"[", "[", kPass},
        {"{", "{", kLeft},
        {"[", "{ \"a\": 1 }", kPass},
        {"{", "[", kLeft},
        {"\"a\"", "{", kLeft},
        {"1", "[", kLeft},
        {"}", "{", kLeft},
    });
}

// A digit, a quotation mark or a closing bracket counts as the end of a value. In "[1," the comma
// still promises one, and the x of "[x" ends nothing known.
TEST(LineChecker, ClosingBracketFollowsTheEndOfAValueOrAnOpeningBracket) {
    expectCases({
        {"{", "}", kPass},
        {"[", "]", kPass},
        {"[1", "]", kPass},
        {"[\"x\"", "]", kPass},
        {"[[]", "]", kPass},
        {"[{}", "]", kPass},
        {"{\"a\":", "}", kRight},
        {"[1,", "]", kRight},
        {"[x", "]", kRight},
    });
}

// The literal is recognised as an ending of the trimmed text, and the text must be longer than
// four bytes. So "xtrue" passes with five although it is no word of JSON, "true" alone fails, and
// "  true \n" fails because trimming brings it back to four. "false" has five bytes by itself.
TEST(LineChecker, LiteralEndingsCountInAnyCaseOnlyPastFourBytes) {
    expectCases({
        {"{\"a\": TRUE", "}", kPass},
        {"{\"a\": False", "}", kPass},
        {"{\"a\": null", "}", kPass},
        {"[NuLl", "]", kPass},
        {"[true", ",", kPass},
        {"[FALSE", ",", kPass},
        {"{\"a\": nul", "}", kRight},
        {"{\"a\": nul", ",", kComma},
        {"true", "}", kRight},      // the whole text is four bytes
        {"  true \n", "}", kRight},  // still four once trimmed
        {"xtrue", "}", kPass},
        {"false", "}", kPass},  // five bytes
        {"[truex", "]", kRight},
    });
}

// In the first failing case the text so far ends with the closing mark of "x", and a second string
// directly after it means that a comma was left out.
TEST(LineChecker, QuotationMarkFollowsCommaColonOrOpeningBracket) {
    expectCases({
        {"{\"a\": 1,", "\"b\": 2", kPass},
        {"{\"a\":", "\"b\"", kPass},
        {"[", "\"b\"", kPass},
        {"{", "\"b\": 1", kPass},
        {"{\"a\": \"x\"", "\"b\": 2", kQuote},  // a missing comma
        {"[1", "\"b\"", kQuote},
        {"[{}", "\"b\"", kQuote},
    });
}

// The value endings are those that a closing bracket accepts, but the opening brackets drop out:
// "[" may be followed by "]" and not by ",".
TEST(LineChecker, CommaFollowsTheEndOfAValueButNoOpeningBracket) {
    expectCases({
        {"[9", ",", kPass},
        {"[\"a\"", ", \"b\"", kPass},
        {"[[]", ",", kPass},
        {"[{}", ",", kPass},
        {"[", ",", kComma},
        {"{", ",", kComma},
        {"{\"a\":", ",", kComma},
        {"[1,", ",", kComma},
        {"[x", ",", kComma},
    });
}

// In the second case the blanks after the key and before the colon are trimmed away, which leaves
// the quotation mark and the colon next to each other.
TEST(LineChecker, ColonFollowsOnlyAQuotationMark) {
    expectCases({
        {"{\"key\"", ": 1", kPass},
        {"{\"key\" ", "  :", kPass},
        {"[1", ":", kColon},
        {"{", ":", kColon},
        {"{\"a\": true", ":", kColon},
    });
}

// Letters, digits, a minus sign or a stray byte are not compared with what came before, so even 1
// directly after a string passes.
TEST(LineChecker, OtherFirstCharactersAlwaysPass) {
    expectCases({
        {"{", "abc", kPass},
        {"\"a\"", "1", kPass},
        {"1", "-2", kPass},
        {"", "\xC2", kPass},
    });
}

// In "[1\xC2\x85" the two bytes form one blank, so the digit is the previous character and the
// comma is accepted. In "[1\xA0" the lone byte hides the digit, and the comma is refused.
TEST(LineChecker, UnicodeWhiteSpaceIsTrimmedAtBothEnds) {
    expectCases({
        {"{\"a\"\xC2\xA0\xE2\x80\x80", "\xE3\x80\x80:1", kPass},
        {"[1\xC2\x85", "\xE2\x80\xAF,2", kPass},
        {"{\"a\"\x0B", "\x0C:", kPass},
        {"\xC2\xA0\xC2\xA0", ":", kColon},  // nothing but white space so far
        // Cut or malformed sequences are not white space: the previous
        // character is the stray byte, and the line starts with one.
        {"{\"a\"\xC2", ":", kColon},
        {"{\"a\"\xE2\x80", ":", kColon},
        {"{\"a\"", "\xA0:", kPass},
        {"[1\xA0", ",", kComma},
    });
}

TEST(LineChecker, MessageNamesLineAndFileLiterally) {
    // The path holds %d and %s to show that it is inserted as data; read as a format, it would
    // take up arguments meant for other places.
    Err err = checkJsonError("[1", ": 2", "/srv/%d and %s.json", 1234567);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "Invalid colon (:) in line 1234567 of file /srv/%d and %s.json");
}

}  // namespace
}  // namespace halvorine

/*
 * Renders indented JSON line by line with ANSI colours. ColorJSON pulls classified lines from a
 * JsonLines walker, writes structural lines whole in one colour, and hands values to writeValue,
 * which picks a colour from the value's text and puts the comma back. Each case of its switch ends
 * its own output line. The views in a JsonLine point into the input text, so that text has to
 * outlive the loop.
 */
#include "display/color_json.h"

#include "base/white_space.h"
#include "display/plain_json.h"
#include "display/wrap.h"

namespace halvorine {

namespace {

constexpr std::string_view kPunctuationColour = "31;1";
constexpr std::string_view kBracketColour = "35;1";
constexpr std::string_view kBooleanColour = "32";
constexpr std::string_view kNullColour = "38;5;209";
constexpr std::string_view kStringColour = "38;5;33";
constexpr std::string_view kOtherColour = "38;5;205";
constexpr std::string_view kCommentColour = "37";

// Every coloured text is ESC [ parameters m, the text, ESC [0m; a double form
// switches colour between its two texts and resets once.
void piece(std::string& out, std::string_view colour, std::string_view text) {
    out += "\033[";
    out += colour;
    out += 'm';
    out += text;
    out += "\033[0m";
}

void line(std::string& out, std::string_view colour, std::string_view text) {
    piece(out, colour, text);
    out += '\n';
}

void doublePiece(std::string& out, std::string_view colour1, std::string_view text1, std::string_view colour2,
                 std::string_view text2) {
    // The first text gets no reset of its own, so an attribute such as the bold of "35;1" carries
    // over into the second text until the reset that piece writes.
    out += "\033[";
    out += colour1;
    out += 'm';
    out += text1;
    piece(out, colour2, text2);
}

void writeValue(std::string& out, const JsonLine& l, int width) {
    std::string_view v = l.value;
    if (v == "true" || v == "false") {
        piece(out, kBooleanColour, v);
    } else if (v == "null") {
        piece(out, kNullColour, v);
    } else if (isStringValue(v) && hasEscapedLineFeed(v)) {
        EscapedLines split = splitEscapedLines(l.line, v);
        // column is where the opening quote stands, so one more space puts later pieces under the
        // first character inside the quotes: a quote at column 8 gives nine spaces.
        const std::string lead(split.column + 1, ' ');
        for (size_t i = 0; i < split.pieces.size(); ++i) {
            std::string text = i == 0 ? split.pieces[i] : lead + split.pieces[i];
            if (i + 1 < split.pieces.size()) line(out, kStringColour, text);
            else piece(out, kStringColour, text);
        }
    } else if (isStringValue(v)) {
        // Wrapping comes before colouring, so the escape sequences do not count towards the width.
        piece(out, kStringColour, multiLines(decodeEscapeText(v), l.valueColumn, width, ""));
    } else if (v == "[]" || v == "{}" || TrimSpace(v) == "{") {
        // Inside an array an opening brace arrives as an element with its indentation still on,
        // hence the trimmed comparison.
        piece(out, kBracketColour, v);
    } else {
        piece(out, kOtherColour, v);
    }
    // Without a comma this writes an empty coloured text, but the line feed is needed in either
    // case.
    line(out, kPunctuationColour, l.comma ? "," : "");
}

}  // namespace

std::string ColorJSON(std::string_view text, std::string_view keyColour, int width) {
    if (keyColour.empty()) keyColour = "34";
    std::string out;
    JsonLines lines(text);
    JsonLine l;
    while (lines.next(l)) {
        switch (l.kind) {
            case JsonLine::Comment:
                line(out, kCommentColour, l.line);
                break;
            case JsonLine::Bracket:
                line(out, kBracketColour, l.line);
                break;
            case JsonLine::ClosingComma:
                doublePiece(out, kBracketColour, l.line.substr(0, l.line.size() - 1), kPunctuationColour, ",");
                out += '\n';
                break;
            case JsonLine::Key:
                doublePiece(out, keyColour, l.key, kPunctuationColour, ": ");
                // A value that opens a block has no comma, so it bypasses writeValue and its comma
                // piece.
                if (l.opens) line(out, kBracketColour, l.value);
                else writeValue(out, l, width);
                break;
            case JsonLine::Element:
            case JsonLine::Bare:
                writeValue(out, l, width);
                break;
        }
    }
    out += '\n';
    return out;
}

}  // namespace halvorine

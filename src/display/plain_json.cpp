/*
 * Sorts the lines of indented JSON into classes and renders them without colour. JsonLines::next
 * cuts one line per call and remembers two things between calls: whether it is inside an array,
 * and the column of the latest key's value. PlainJSON copies structural lines through and sends
 * string values to splitEscapedLines when they hold escaped line feeds, otherwise to multiLines.
 * Nothing is parsed as JSON, so the classes depend on a layout with one item per line.
 */
#include "display/plain_json.h"

#include <climits>

#include "base/white_space.h"
#include "display/wrap.h"

namespace halvorine {

namespace {

// Takes one trailing comma off value.
bool takeComma(std::string_view& value) {
    if (!value.ends_with(',')) return false;
    value.remove_suffix(1);
    return true;
}

// A column beyond int saturates instead of turning negative; multiLines then finds the indent too
// large and returns the text unwrapped.
int clampColumn(size_t column) { return column > INT_MAX ? INT_MAX : static_cast<int>(column); }

}  // namespace

bool JsonLines::next(JsonLine& out) {
    if (done_) return false;
    std::string_view line;
    size_t feed = rest_.find('\n');
    // Whatever follows the last line feed is still a line, even when empty, so an empty text
    // yields one empty line.
    if (feed == std::string_view::npos) {
        line = rest_;
        done_ = true;
    } else {
        line = rest_.substr(0, feed);
        rest_.remove_prefix(feed + 1);
    }

    // Callers reuse one JsonLine, so the fields of the previous line have to be cleared.
    out = JsonLine{};
    out.line = line;
    std::string_view trimmed = TrimSpaceChars(line);
    if (inArray_) {
        // Inside an array every line is an element, brackets and comments too;
        // the first one without a comma is the last.
        out.kind = JsonLine::Element;
        out.value = line;
        out.comma = takeComma(out.value);
        // After a key line ending in "[", the lines "1," and "2" are elements; the second has no
        // comma and ends the state, so the "]" below is a bracket again. A nested "{" has no comma
        // either and ends it too.
        if (!out.comma) inArray_ = false;
    } else if (trimmed.starts_with("//") || trimmed.starts_with("#")) {
        out.kind = JsonLine::Comment;
    } else if (trimmed == "{" || trimmed == "[" || trimmed == "}" || trimmed == "]") {
        out.kind = JsonLine::Bracket;
    } else if (trimmed == "]," || trimmed == "},") {
        out.kind = JsonLine::ClosingComma;
    } else if (size_t colon = line.find(": "); colon != std::string_view::npos) {
        // The key keeps its indentation. With four spaces before "a": 1, the colon is at 7 and the
        // value column is 9.
        out.kind = JsonLine::Key;
        out.key = line.substr(0, colon);
        out.value = line.substr(colon + 2);
        valueColumn_ = clampColumn(colon + 2);
        if (out.value == "{" || out.value == "[") {
            out.opens = true;
            // Only a bare "[" starts the array state; "[]" is complete on its line and stays an
            // ordinary value.
            inArray_ = out.value == "[";
        } else {
            out.comma = takeComma(out.value);
        }
    } else {
        out.kind = JsonLine::Bare;
        out.value = line;
        out.comma = takeComma(out.value);
    }
    out.valueColumn = valueColumn_;
    return true;
}

bool isStringValue(std::string_view value) { return TrimSpaceChars(value).starts_with('"'); }

bool hasEscapedLineFeed(std::string_view value) { return value.find("\\n") != std::string_view::npos; }

EscapedLines splitEscapedLines(std::string_view line, std::string_view value) {
    EscapedLines out;
    // The value is part of the line, so this always finds a position, at the
    // latest the value's own.
    out.column = line.find(TrimSpace(value));
    if (out.column == std::string_view::npos) out.column = 0;
    size_t start = 0;
    // The quotes stay with the outer pieces: "a\nb" is cut into "a and b".
    while (true) {
        size_t at = value.find("\\n", start);
        out.pieces.push_back(decodeEscapeText(value.substr(start, at == std::string_view::npos ? at : at - start)));
        if (at == std::string_view::npos) break;
        start = at + 2;
    }
    return out;
}

std::string PlainJSON(std::string_view text, int width) {
    std::string out;
    JsonLines lines(text);
    JsonLine l;
    while (lines.next(l)) {
        switch (l.kind) {
            case JsonLine::Comment:
            case JsonLine::Bracket:
            case JsonLine::ClosingComma:
                out += l.line;
                out += '\n';
                // This continues the loop, not the switch, so the code below runs only for lines
                // that carry a value to render.
                continue;
            case JsonLine::Key:
                out += l.key;
                out += ": ";
                if (l.opens) {
                    out += l.value;
                    out += '\n';
                    continue;
                }
                break;
            case JsonLine::Element:
            case JsonLine::Bare:
                break;
        }
        if (isStringValue(l.value) && hasEscapedLineFeed(l.value)) {
            EscapedLines split = splitEscapedLines(l.line, l.value);
            const std::string lead(split.column + 1, ' ');
            for (size_t i = 0; i < split.pieces.size(); ++i) {
                // The first piece needs no lead: a key has already been written before it, and an
                // element's value still contains its indentation.
                if (i > 0) out += lead;
                out += split.pieces[i];
                if (i + 1 < split.pieces.size()) out += '\n';
            }
        } else if (isStringValue(l.value)) {
            out += multiLines(decodeEscapeText(l.value), l.valueColumn, width, "");
        } else {
            out += l.value;
        }
        if (l.comma) out += ',';
        out += '\n';
    }
    return out;
}

}  // namespace halvorine

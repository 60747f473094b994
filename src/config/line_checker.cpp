#include "config/line_checker.h"

#include "base/format.h"
#include "base/text_case.h"
#include "base/white_space.h"

namespace halvorine {

namespace {

bool oneOf(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Whether the trimmed text ends in one of the JSON literals false, true and
// null, in any letter case. Only a text longer than four bytes can count,
// so a text that is just "true" does not.
bool endsInLiteral(std::string_view trimmed) {
    if (trimmed.size() <= 4) return false;
    std::string tail = LowerAscii(trimmed.substr(trimmed.size() - 5));
    std::string_view last4 = std::string_view(tail).substr(1);
    return tail == "false" || last4 == "true" || last4 == "null";
}

}  // namespace

Err checkJsonError(std::string_view sofar, std::string_view line, std::string_view path, int64_t lineNo) {
    line = TrimSpace(line);
    if (line.empty()) return {};
    std::string_view before = TrimSpace(sofar);
    bool empty = before.empty();
    char prev = empty ? '\0' : before.back();
    auto failure = [&](std::string_view format) -> Err { return MakeError(Format(format, {lineNo, path})); };

    switch (line.front()) {
        case '{':
        case '[':
            if (!empty && !oneOf(prev, ",:[")) return failure("Invalid left delimiter ({[) in line %d of file %s");
            break;
        case '}':
        case ']':
            // An opening bracket may come right before: an empty list or object.
            if (!empty && !oneOf(prev, "0123456789\"[]{}") && !endsInLiteral(before)) {
                return failure("Invalid right delimiter (}]) in line %d of file %s");
            }
            break;
        case '"':
            if (!empty && !oneOf(prev, ",:[{")) return failure("Invalid quotatine mark (\") in line %d of file %s");
            break;
        case ',':
            if (!empty && !oneOf(prev, "0123456789\"]}") && !endsInLiteral(before)) {
                return failure("Invalid comma (,) in line %d of file %s");
            }
            break;
        case ':':
            if (empty || prev != '"') return failure("Invalid colon (:) in line %d of file %s");
            break;
        default:
            break;
    }
    return {};
}

}  // namespace halvorine

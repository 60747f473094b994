// The key=value form of log lines (logfmt) that people and log tools both
// read, escaped as go-logfmt (and so Loki's logfmt stage) reads it back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvorine {

inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// Appends " key=value" (no space before the line's first field). A value that
// is empty or holds a space, '"', '=', '\' or any byte outside printable
// ASCII is quoted, with '"' and '\' escaped, \n, \r and \t as such, the
// other control characters (C0, DEL and C1) as \u00XX, a byte that is not
// valid UTF-8 as \ufffd (the replacement character) and valid UTF-8 as it
// is: a value from a peer can then neither end the line nor reach a terminal
// as a control sequence.
//
// A value longer than limit bytes as written (quotes and escapes included)
// is cut to whole characters and ends with the marker "...[N bytes cut]",
// N the bytes of the value not shown, so that no peer can make a line long
// (a limit below the marker's size, some 26 bytes, holds the marker alone).
void AppendField(std::string& line, std::string_view key, std::string_view value, std::size_t limit = kNoLimit);

}  // namespace halvorine

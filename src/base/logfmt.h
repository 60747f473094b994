// The key=value form of log lines that people and log tools both read.
#pragma once

#include <string>
#include <string_view>

namespace halvorine {

// Appends " key=value" (no space before the line's first field). A value that
// is empty or holds a space, '"', '=', '\' or any byte outside printable
// ASCII is quoted, with '"' and '\' escaped, \n, \r and \t as such and every
// other byte outside printable ASCII as \xHH: a value from a peer can then
// neither end the line nor reach a terminal as a control sequence.
void AppendField(std::string& line, std::string_view key, std::string_view value);

}  // namespace halvorine

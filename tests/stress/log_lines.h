// The daemon's standard error as the soak reads it: the start report, one
// connection line per ended connection and the summaries of repeated
// failures, each parsed without the daemon's own code so that a line it
// writes wrongly is caught rather than read back the same wrong way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tunnel/telemetry/connection_end.h"

namespace halvorine::stress {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The key=value fields of a line, values unquoted and unescaped; none when
// the line is not well formed: keys of lower-case letters and '_', one blank
// between fields, bare values of printable ASCII without '"', '=' or '\',
// quoted ones with only \" \\ \n \r \t and \u00XX escapes.
std::optional<Fields> ParseLogfmt(std::string_view line);

// A connection line, or the summary of the failures that were counted
// instead of written.
struct LogLine {
    bool summary = false;
    std::string tunnel;
    ConnectionEnd end = ConnectionEnd::Reset;
    uint64_t repeated = 0;  // a summary's count
    int clientPort = 0;
    std::string backend;
    bool tls = false;             // tls= and cipher= are there
    bool clientSubject = false;   // client_subject= and client_serial= are there
    uint64_t bytesToBackend = 0;
    uint64_t bytesToClient = 0;
};

// The line read, or why it is not a line of the connection log: a key out of
// order or missing, a malformed time, address, count or duration, an end
// that has no name.
struct LineRead {
    std::optional<LogLine> line;
    std::string problem;
};
LineRead ReadLogLine(std::string_view text);

}  // namespace halvorine::stress

// go-logfmt, the decoder of the Go log tools, run over lines of the
// connection log: what a log pipeline that parses logfmt reads of them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvorine::test {

struct DecodedLine {
    std::vector<std::pair<std::string, std::string>> fields;  // in order, values as bytes
    std::string error;  // the decoder's, empty when the line decoded
};

// The decoder built with the tests, or the empty text where Go or go-logfmt
// was missing at build time.
std::string LogfmtDecoderPath();

// Each line (without its line feed) as go-logfmt decodes it; none when the
// decoder did not run.
std::optional<std::vector<DecodedLine>> DecodeLogfmt(const std::vector<std::string>& lines);

}  // namespace halvorine::test

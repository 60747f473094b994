/*
 * Feeds log lines to an external decoder through its standard input and turns its answer, one JSON
 * record per line, into DecodedLine values. Field values travel as hex, so arbitrary bytes survive
 * the JSON.
 */
#include "support/logfmt_decoder.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "support/run_binary.h"

namespace halvorine::test {
namespace {

// Takes two digits at a time, so "4a6f" gives the bytes 0x4a and 0x6f. A last odd digit is
// dropped.
std::string fromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace

std::string LogfmtDecoderPath() { return HALVORINE_LOGFMT_DECODER; }

std::optional<std::vector<DecodedLine>> DecodeLogfmt(const std::vector<std::string>& lines) {
    if (LogfmtDecoderPath().empty()) return std::nullopt;
    RunOptions options;
    for (const std::string& line : lines) options.input += line + '\n';
    RunResult run = Run(LogfmtDecoderPath(), {}, options);
    if (run.status != 0) return std::nullopt;
    std::vector<DecodedLine> decoded;
    std::istringstream out(run.out);
    for (std::string text; std::getline(out, text);) {
        nlohmann::json record = nlohmann::json::parse(text);
        DecodedLine line;
        for (const auto& field : record["fields"]) {
            line.fields.emplace_back(field["key"].get<std::string>(), fromHex(field["value"].get<std::string>()));
        }
        line.error = record.value("error", "");
        decoded.push_back(std::move(line));
    }
    // Callers match results to input by index, so a differing count voids the whole answer.
    if (decoded.size() != lines.size()) return std::nullopt;
    return decoded;
}

}  // namespace halvorine::test

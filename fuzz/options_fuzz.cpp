// Hostile command lines. The input is split at NUL bytes into argument 0 and
// the arguments after it, as the kernel hands them over. Parsing never
// crashes, each outcome keeps its shape, and the option listing names
// argument 0 unchanged, whatever bytes it holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/option_parser.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> pieces;
    for (size_t start = 0;;) {
        size_t end = input.find('\0', start);
        pieces.emplace_back(input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const std::string argv0 = pieces.front();
    const std::vector<std::string> args(pieces.begin() + 1, pieces.end());

    halvorine::ParseOutcome outcome = halvorine::ParseOptions(args);
    switch (outcome.status) {
        case halvorine::ParseOutcome::Ok: {
            int modes = halvorine::RunModeCount(outcome.options);
            if (modes < 0 || modes > 5) fail("run mode count out of range", std::to_string(modes));
            if (!outcome.diagnostic.empty()) fail("diagnostic on success", outcome.diagnostic);
            break;
        }
        case halvorine::ParseOutcome::ShowListing:
            if (!outcome.diagnostic.empty()) fail("diagnostic with -h", outcome.diagnostic);
            break;
        case halvorine::ParseOutcome::Failed: {
            const std::string& d = outcome.diagnostic;
            bool known = startsWith(d, "bad flag syntax: -") || startsWith(d, "flag provided but not defined: -") ||
                         startsWith(d, "invalid boolean value \"") || d == "flag needs an argument: -config";
            if (!known) fail("unknown diagnostic", d);
            // A diagnostic is one line: an argument's own line feed may only
            // appear inside the %q-quoted value, where it is escaped.
            if (startsWith(d, "invalid boolean value \"") && d.find('\n') != std::string::npos) {
                fail("unescaped line feed in diagnostic", d);
            }
            break;
        }
    }

    std::string listing = halvorine::OptionListing(argv0);
    std::string head = "Usage of " + argv0 + ":\n";
    if (!startsWith(listing, head)) fail("listing does not name argument 0", listing);
    return 0;
}

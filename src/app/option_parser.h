// The option parser: the command line's arguments into Options, and the
// listing shown with a diagnostic.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"

namespace halvorine {

struct ParseOutcome {
    enum Status { Ok, ShowListing, Failed } status = Ok;
    Options options;
    std::string diagnostic;  // the diagnostic line, without its line feed
};

// Parses the arguments after argument 0. Pure: nothing is printed.
ParseOutcome ParseOptions(const std::vector<std::string>& args);

// "Usage of <argv0>:" and two lines per option, in byte order of the names.
std::string OptionListing(std::string_view argv0);

// How many of --foreground, --daemon, --showcfg, --help and --version are on.
int RunModeCount(const Options& opts);

}  // namespace halvorine

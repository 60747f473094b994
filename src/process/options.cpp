/*
 * Holds the options shared by the whole process and counts how many of the five run-mode flags are
 * set; ParseOptions ends in NotBuiltYet.
 */
#include "process/options.h"

#include "process/not_built.h"

namespace halvorine {

Options options;

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
    (void)args;
    NotBuiltYet("The option parser");
}

std::string OptionListing(std::string_view argv0) { return "Usage of " + std::string(argv0) + ":\n"; }

int RunModeCount(const Options& o) {
    return int(o.Foreground) + int(o.Daemon) + int(o.ShowCfg) + int(o.Help) + int(o.Version);
}

}  // namespace halvorine

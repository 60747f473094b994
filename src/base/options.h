// The command line: nine options, parsed once at start-up into Options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvorine {

struct Options {
    bool Foreground = false;
    bool Daemon = false;
    bool ShowPid = false;
    bool ShowCfg = false;
    bool Passphrase = false;
    bool Help = false;
    bool Version = false;
    bool Mono = false;
    std::string Config;  // empty: not given
};

// The process-wide options, filled before main's dispatch and only read after.
extern Options options;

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

// The command line of halvorinectl: a command, reload or status, and its
// options, parsed apart from the daemon's own options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvorine {

struct CtlCommand {
    enum Verb { Reload, Status } verb = Reload;
    std::string config;  // empty: the default locations
    bool mono = false;
    bool dryRun = false;    // reload only
    bool takeover = false;  // reload only: a new daemon process takes over
    bool operator==(const CtlCommand&) const = default;
};

struct CtlParse {
    enum Outcome { Ok, Help, Failed } outcome = Ok;
    CtlCommand command;
    // When Failed: the abort's format, one sentence, and the quoted
    // argument its %s stands for, if it has one.
    std::string_view diagnostic;
    std::string argument;
    bool mono = false;       // whether --mono is among the arguments, for the report or usage
};

// Parses the arguments after argument 0: the command and its options in any
// order; "-h" or "--help" anywhere asks for the usage text. Pure: nothing is
// printed.
CtlParse ParseCtlArguments(const std::vector<std::string>& args);

// The usage text that -h prints, naming the program as argv0 does.
std::string CtlUsage(const std::string& argv0, bool mono);

}  // namespace halvorine

// Entry of halvorinectl, the control program of a running daemon: parses
// the command line, reads the configuration as the launcher does and runs
// the command.
#include <string>
#include <vector>

#include "app/config_search.h"
#include "app/ctl_commands.h"
#include "app/ctl_options.h"
#include "base/console.h"
#include "base/options.h"
#include "base/report.h"

using namespace halvorine;

int main(int argc, char** argv) {
    const std::string argv0 = argc > 0 ? argv[0] : "halvorinectl";
    CtlParse parse = ParseCtlArguments(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    switch (parse.outcome) {
        case CtlParse::Failed:
            if (parse.argument.empty()) Abort(ExitStatus::Misuse, parse.mono, parse.diagnostic);
            Abort(ExitStatus::Misuse, parse.mono, parse.diagnostic, {parse.argument});
        case CtlParse::Help:
            WriteStdout(CtlUsage(argv0, parse.mono));
            ExitNow(ExitStatus::Success);
        case CtlParse::Ok: break;
    }
    // The launcher's reading and checks read these two.
    options.Config = parse.command.config;
    options.Mono = parse.command.mono;

    const ConfigRead read = readConfig(argv0);
    if (parse.command.verb == CtlCommand::Status) RunStatus(parse.command, read.path);
    WarnMisspellings(read.unknownKeys);
    RunReload(parse.command, argv0, read.path);
}

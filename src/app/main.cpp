// Entry: parses the command line and dispatches to the run mode.
#include <optional>
#include <string>
#include <vector>

#include "app/config_search.h"
#include "app/control_socket.h"
#include "app/daemon_process.h"
#include "app/launch.h"
#include "app/option_parser.h"
#include "base/console.h"
#include "base/options.h"
#include "base/report.h"
#include "config/read_config.h"
#include "display/show_config.h"
#include "display/usage.h"
#include "system/host_lookups.h"
#include "system/procattr.h"

using namespace halvorine;

namespace {

// Fills options and returns argument 0, as the process was started.
std::string parseCommandLine(int argc, char** argv) {
    std::string argv0 = argc > 0 ? argv[0] : "halvorine";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParseOutcome outcome = ParseOptions(args);
    switch (outcome.status) {
        case ParseOutcome::Failed:
            WriteStderr(outcome.diagnostic + "\n" + OptionListing(argv0));
            ExitNow(ExitStatus::Unusable);
        case ParseOutcome::ShowListing:
            WriteStderr(OptionListing(argv0));
            ExitNow(ExitStatus::Success);
        case ParseOutcome::Ok:
            break;
    }
    options = std::move(outcome.options);
    if (RunModeCount(options) > 1) {
        Abort(ExitStatus::Misuse, options.Mono,
              "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.");
    }
    return argv0;
}

[[noreturn]] void finish() {
    WriteStdout("\n");
    ExitNow(ExitStatus::Success);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string argv0 = parseCommandLine(argc, argv);
    // Before the hand-off record and its keys are read.
    if (options.Daemon) ForbidTracing();

    if (!options.Daemon) showVersion();
    WriteStdout("\n");
    if (options.Version) finish();
    if (options.Help) {
        showUsage(argv0);
        finish();
    }

    const ConfigRead read = readConfig(argv0);
    const std::string& configFile = read.path;
    if (options.ShowCfg) {
        if (std::optional<AbortReport> failed = showConfig(configFile)) Abort(*failed, options.Mono);
        finish();
    }
    if (options.Daemon) DaemonStart();

    WarnMisspellings(read.unknownKeys);
    LaunchPlan plan = PrepareLaunch(configFile);
    plan.control = MakeControlSocket(configFile);
    if (options.Foreground) runDaemon(std::move(plan.control));
    HandOff(plan, argv0);
    finish();
}

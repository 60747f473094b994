// Entry: parses the command line and dispatches to the run mode.
#include <string>
#include <vector>

#include "config/misspelling.h"
#include "config/read_config.h"
#include "display/show_config.h"
#include "display/usage.h"
#include "process/console.h"
#include "process/host_lookups.h"
#include "process/launch.h"
#include "process/options.h"
#include "process/report.h"
#include "tunnel/supervisor.h"

using namespace halvorine;

namespace {

// With argc 0 there is no argv[0] to read: a fixed name stands in, and args becomes the empty
// range from argv to argv.
void parseCommandLine(int argc, char** argv) {
    std::string argv0 = argc > 0 ? argv[0] : "halvorine";
    SetProgramName(argv0);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ParseOutcome outcome = ParseOptions(args);
    switch (outcome.status) {
        // ExitNow does not return, so neither this case nor the next falls through.
        case ParseOutcome::Failed:
            WriteStderr(outcome.diagnostic + "\n" + OptionListing(argv0));
            ExitNow(2);
        case ParseOutcome::ShowListing:
            WriteStderr(OptionListing(argv0));
            ExitNow(0);
        case ParseOutcome::Ok:
            break;
    }
    // Stored before the mode check, because Abort takes its Mono setting from the global options.
    options = std::move(outcome.options);
    if (RunModeCount(options) > 1) {
        Abort(1, options.Mono,
              "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.");
    }
}

// Named at start only, where the operator is watching: the display shows the
// file as written, and the daemon's hand-off file holds no key of its own.
void warnMisspellings(const std::vector<UnknownKey>& unknownKeys) {
    // m.value picks the wording: a misspelt value is shown with the path of its key, a misspelt
    // key by its path alone.
    for (const Misspelling& m : Misspellings(unknownKeys, currentConfig)) {
        if (m.value) {
            Warn(options.Mono, "Unknown value %s of %s ignored; did you mean %s?",
                 {Quote(m.written), Quote(m.path), Quote(m.meant)});
        } else {
            Warn(options.Mono, "Unknown key %s ignored; did you mean %s?", {Quote(m.path), Quote(m.meant)});
        }
    }
}

[[noreturn]] void finish() {
    WriteStdout("\n");
    ExitNow(0);
}

}  // namespace

int main(int argc, char** argv) {
    GetBuild("$Rev: 6137 $");
    parseCommandLine(argc, argv);
    FoldUnitBuilds();

    // Daemon mode drops the version but still gets the line feed below.
    if (!options.Daemon) showVersion();
    WriteStdout("\n");
    if (options.Version) finish();
    if (options.Help) {
        showUsage();
        finish();
    }

    // Help and version have already ended the process by here, so neither depends on a readable
    // configuration.
    std::vector<UnknownKey> unknownKeys = readConfig();
    if (options.ShowCfg) {
        showConfig();
        finish();
    }
    if (options.Daemon) DaemonStart();

    warnMisspellings(unknownKeys);
    // Runs for the foreground mode too, which takes no plan: this call also loads the files and
    // fills an empty User in currentConfig.
    LaunchPlan plan = PrepareLaunch();
    if (options.Foreground) runDaemon();
    HandOff(plan);
    finish();
}

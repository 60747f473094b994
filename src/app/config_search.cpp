/*
 * Chooses one configuration file, loads it into the global currentConfig and keeps the names in it
 * that matched nothing. A path in options.Config is the sole choice; without one, the home
 * directory, the program's directory and the system path are tried in that order, and the first
 * file that reads wins. WarnMisspellings compares against currentConfig, so it must run after a
 * read has filled it.
 */
#include "app/config_search.h"

#include "base/files.h"
#include "base/options.h"
#include "base/report.h"
#include "config/misspelling.h"
#include "config/read_config.h"
#include "system/host_lookups.h"

namespace halvorine {

namespace {

constexpr const char* kSystemConfig = "/etc/halvorine/config.json";

// True when candidate was read. A candidate that does not exist, or that
// includes a file that does not exist, is passed over; any other failure ends
// the search.
bool tryCandidate(const std::string& candidate, std::vector<UnknownKey>& unknownKeys) {
    Err err = ReadConfigFile(currentConfig, candidate, &unknownKeys);
    if (!err) return true;
    if (err->notExist()) return false;
    Abort(ExitStatus::Unreadable, options.Mono, "Failed to read configuration file: %s.", {candidate}, err);
}

}  // namespace

ConfigRead readConfig(std::string_view argv0) {
    const bool mono = options.Mono;
    ConfigRead read;
    if (!options.Config.empty()) {
        Result<std::string> absolute = files::Abs(options.Config);
        if (!absolute) {
            Abort(ExitStatus::Misuse, mono, "Cannot get the absolute path to configuration file: %s.",
                  {options.Config}, absolute.error());
        }
        // A file named by the operator has no fallback: here even a missing file ends the process,
        // where tryCandidate would pass over it.
        if (Err err = ReadConfigFile(currentConfig, absolute.value(), &read.unknownKeys)) {
            Abort(ExitStatus::Unreadable, mono, "Failed to read configuration file: %s.", {absolute.value()},
                  err);
        }
        // The path is kept as it was given, perhaps relative, though the absolute form was read; a
        // caller that changes directory must resolve it first.
        read.path = options.Config;
        return read;
    }

    // Not knowing the home directory costs one candidate and a warning, and the search goes on.
    // The same holds for the program's directory below.
    if (Result<std::string> home = HomeDir(); !home) {
        Warn(mono, "Failed to fetch home path.", {}, home.error());
    } else if (std::string candidate = files::Join(home.value(), "halvorine.json");
               tryCandidate(candidate, read.unknownKeys)) {
        read.path = candidate;
        return read;
    }
    if (Result<std::string> dir = ExecDir(argv0); !dir) {
        Warn(mono, "Failed to fetch executable path.", {}, dir.error());
    } else if (std::string candidate = files::Join(dir.value(), "halvorine.json");
               tryCandidate(candidate, read.unknownKeys)) {
        read.path = candidate;
        return read;
    }
    if (tryCandidate(kSystemConfig, read.unknownKeys)) {
        read.path = kSystemConfig;
        return read;
    }
    Abort(ExitStatus::Unusable, mono, "Cannot find configuration file.");
}

void WarnMisspellings(const std::vector<UnknownKey>& unknownKeys) {
    for (const Misspelling& m : Misspellings(unknownKeys, currentConfig)) {
        if (m.value) {
            Warn(options.Mono, "Unknown value %s of %s ignored; did you mean %s?",
                 {Quote(m.written), Quote(m.path), Quote(m.meant)});
        } else {
            Warn(options.Mono, "Unknown key %s ignored; did you mean %s?", {Quote(m.path), Quote(m.meant)});
        }
    }
}

}  // namespace halvorine

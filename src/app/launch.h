// The two ends of the default launch: the launcher's preparation and hand-off,
// and the daemon process's start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"
#include "system/host_lookups.h"
#include "system/unique_fd.h"

namespace halvorine {

struct LaunchPlan {
    uint32_t uid = 0;
    uint32_t gid = 0;
    std::string json;  // currentConfig with a one-space indent
    UniqueFd control;  // the listening control socket; none: no control
};

// Fills an empty user of currentConfig with the one running the program and
// looks up the daemon's ids; a failure is an abort.
UserIds DaemonUserIds();

// Resolves credentials (relative names from configFile's directory, asking
// for a wrong pass phrase when askPassphrase), checks the tunnel settings,
// fills an empty user, looks up the ids and encodes the record; every
// failure is an abort.
LaunchPlan PrepareLaunch(const std::string& configFile, bool askPassphrase = true);

// The daemon process's command line: program --daemon --config file, then
// --mono and --show-pid when opts has them; no other option is passed on.
std::vector<std::string> DaemonArguments(const std::string& program, const std::string& file,
                                         const Options& opts);

// Writes the temporary file and starts the daemon process, the program that
// argv0 names, handing it the control socket; returns once it was started.
void HandOff(const LaunchPlan& plan, std::string_view argv0);

// The daemon process after readConfig: removes the hand-off file, checks the
// tunnel settings as the launcher did, runs the tunnels. Never returns.
[[noreturn]] void DaemonStart();

}  // namespace halvorine

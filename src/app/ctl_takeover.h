// halvorinectl's takeover: a new daemon process, started as the launcher
// starts one under the record's user, takes the running daemon's listening
// sockets, ticket keys and counters; the old one drains once the new one is
// ready. Until then every failure leaves the old daemon untouched and ends
// the new one.
#pragma once

#include <string>

#include "app/ctl_channel.h"
#include "app/ctl_options.h"
#include "app/launch.h"
#include "app/takeover_plan.h"

namespace halvorine {

// The program this one was built with, the halvorine beside argv0's.
ProgramBuild InstalledBuild(const std::string& argv0);

// Whether the process that answered on channel (the kernel names it) runs
// another build than installed's program; false when it cannot be told.
bool RunsAnotherBuild(const Channel& channel, const ProgramBuild& installed);

// Whether the record's resolved ids (plan) are not those the daemon process
// pid runs under.
bool AccountChanges(const LaunchPlan& plan, int64_t pid);

// Whether process pid runs a program named halvorine (one an upgrade
// replaced too).
bool RunsHalvorine(int64_t pid);

// The rest of a reload that needs a takeover, after the status on channel:
// the new daemon is the halvorine program beside argv0's. Ends the process.
[[noreturn]] void RunTakeover(const CtlCommand& command, const std::string& argv0, LaunchPlan& plan,
                              const Channel& channel, const StatusReply& status);

}  // namespace halvorine

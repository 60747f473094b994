// The daemon's run: the process around the tunnel engine.
#pragma once

#include "system/unique_fd.h"

namespace halvorine {

// Runs every tunnel of currentConfig until a signal ends the process,
// serving root's requests on the listening control socket when there is one.
[[noreturn]] void runDaemon(UniqueFd control);

// Raises the soft limit of open files to the hard limit: every tunnelled
// connection holds two descriptors.
void RaiseOpenFileLimit();

}  // namespace halvorine

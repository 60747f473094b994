// The daemon's run: the process around the tunnel engine.
#pragma once

namespace halvorine {

// Runs every tunnel of currentConfig until a signal ends the process.
[[noreturn]] void runDaemon();

// Raises the soft limit of open files to the hard limit: every tunnelled
// connection holds two descriptors.
void RaiseOpenFileLimit();

}  // namespace halvorine

// The tunnel engine's entry: listens for every tunnel of currentConfig and
// runs until a signal ends the process.
#pragma once

namespace halvorine {

[[noreturn]] void runDaemon();

// Raises the soft limit of open files to the hard limit: every tunnelled
// connection holds two descriptors.
void RaiseOpenFileLimit();

}  // namespace halvorine

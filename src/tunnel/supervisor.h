// The tunnel engine's entry: listens for every tunnel of currentConfig and
// runs until a signal ends the process.
#pragma once

#include <atomic>
#include <cstdint>

namespace halvorine {

// The tunnels still expected to listen: the number of tunnels, one less for
// each failed listen. The one that takes it to 0 ends the process.
extern std::atomic<int32_t> activeTunnels;

[[noreturn]] void runDaemon();

// Raises the soft limit of open files to the hard limit: every tunnelled
// connection holds two descriptors.
void RaiseOpenFileLimit();

}  // namespace halvorine

// The tunnel engine's entry: listens for every tunnel of currentConfig and
// runs until a signal ends the process.
#pragma once

namespace halvorine {

[[noreturn]] void runDaemon();

}  // namespace halvorine

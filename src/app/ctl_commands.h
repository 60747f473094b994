// The two commands of halvorinectl, after the configuration was read into
// currentConfig from configFile. Each ends the process with its status.
#pragma once

#include <string>

#include "app/ctl_options.h"

namespace halvorine {

// A reload that needs a takeover starts the halvorine program beside argv0's.
[[noreturn]] void RunReload(const CtlCommand& command, const std::string& argv0, const std::string& configFile);
[[noreturn]] void RunStatus(const CtlCommand& command, const std::string& configFile);

}  // namespace halvorine

// Finding and reading the configuration file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/record.h"

namespace halvorine {

// The one resolved record of the process.
extern Config currentConfig;

// Reads one configuration file (preprocessed) into record.
Err ReadConfigFile(Config& record, const std::string& path);

// Fills currentConfig from --config or the default locations (one of them
// beside the program that argv0 names) and returns the path it was read
// from, or ends the process with the matching abort.
std::string readConfig(std::string_view argv0);

}  // namespace halvorine

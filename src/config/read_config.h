// Finding and reading the configuration file.
#pragma once

#include <string>

#include "base/error.h"
#include "config/record.h"

namespace halvorine {

// The one resolved record of the process, and the path it was read from.
extern Config currentConfig;
extern std::string configFile;

// Reads one configuration file (preprocessed) into record.
Err ReadConfigFile(Config& record, const std::string& path);

// Fills currentConfig and configFile from --config or the default locations,
// or ends the process with the matching abort.
void readConfig();

}  // namespace halvorine

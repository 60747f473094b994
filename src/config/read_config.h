// Finding and reading the configuration file.
#pragma once

#include <string>
#include <vector>

#include "config/record.h"
#include "config/record_json.h"
#include "process/error.h"

namespace halvorine {

// The one resolved record of the process, and the path it was read from.
extern Config currentConfig;
extern std::string configFile;

// Reads one configuration file (preprocessed) into record; the keys that
// matched no field are added to unknownKeys when it is given.
Err ReadConfigFile(Config& record, const std::string& path, std::vector<UnknownKey>* unknownKeys = nullptr);

// Fills currentConfig and configFile from --config or the default locations,
// or ends the process with the matching abort. Returns the keys of the file
// read that matched no field.
std::vector<UnknownKey> readConfig();

}  // namespace halvorine

// Reading the configuration file into the record.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/record.h"
#include "config/record_json.h"

namespace halvorine {

// The one resolved record of the process.
extern Config currentConfig;

// Reads one configuration file (preprocessed) into record; the keys that
// matched no field are added to unknownKeys when it is given.
Err ReadConfigFile(Config& record, const std::string& path, std::vector<UnknownKey>* unknownKeys = nullptr);

}  // namespace halvorine

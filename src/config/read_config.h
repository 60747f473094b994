// Finding and reading the configuration file.
#pragma once

#include <string>
#include <string_view>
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

// What readConfig found: the path it read and the keys of that file that
// matched no field.
struct ConfigRead {
    std::string path;
    std::vector<UnknownKey> unknownKeys;
};

// Fills currentConfig from --config or the default locations (one of them
// beside the program that argv0 names), or ends the process with the matching
// abort.
ConfigRead readConfig(std::string_view argv0);

}  // namespace halvorine

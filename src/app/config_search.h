// Finding the configuration file: --config, or the default locations.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/record_json.h"

namespace halvorine {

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

// Warns of each unknown key or value of currentConfig that looks like a known
// one. Named where the operator is watching, at a start and a reload: the
// display shows the file as written, and the daemon's hand-off file holds
// no key of its own.
void WarnMisspellings(const std::vector<UnknownKey>& unknownKeys);

}  // namespace halvorine

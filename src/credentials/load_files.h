// Credential resolution: every certificate, key and CA file named by the
// tunnels is read into currentConfig, or the process ends.
#pragma once

#include <string>

namespace halvorine {

// Relative file names are taken from the directory of configFile, the file
// currentConfig was read from.
void loadFiles(const std::string& configFile);

}  // namespace halvorine

// Credential resolution: every certificate, key and CA file named by the
// tunnels, and the session ticket keys file, is read into currentConfig.
#pragma once

#include <optional>
#include <string>

#include "base/report.h"

namespace halvorine {

// Relative file names are taken from the directory of configFile, the file
// currentConfig was read from. Stops at the first tunnel whose credentials
// cannot be used, after its warnings, with the abort that ends the launch.
// A key whose stored pass phrase is wrong is asked for on the terminal only
// when askPassphrase; otherwise it fails as one that was typed wrong.
std::optional<AbortReport> loadFiles(const std::string& configFile, bool askPassphrase = true);

}  // namespace halvorine

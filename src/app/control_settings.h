// The settings of the control channel and of the reload: where the control
// socket is, and how long drained connections go on.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/record.h"

namespace halvorine {

// The directory of the default control sockets, made by the launcher.
inline constexpr std::string_view kControlDirectory = "/run/halvorine";

// A "control" key must name an absolute path.
Err CheckControlPath(const std::optional<std::string>& control);

// The "drain-limit" key: 0 and up; none is an hour.
Result<std::chrono::seconds> DrainLimitOf(const Config& config);

// The default control socket of the configuration file at canonicalPath
// (as realpath(3) gives it): kControlDirectory, then the first 16 bytes of
// the path's SHA-256 in lower-case hex, then ".sock".
std::string DefaultControlPath(const std::string& canonicalPath);

struct ControlPlace {
    std::string path;
    bool isDefault = false;  // not named by the key
};

// Where the control socket of config, read from configFile, is: the key's
// path, or the default of configFile's canonical path.
Result<ControlPlace> ControlPlaceOf(const Config& config, const std::string& configFile);

}  // namespace halvorine

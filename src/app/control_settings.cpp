#include "app/control_settings.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <openssl/evp.h>

namespace halvorine {

Err CheckControlPath(const std::optional<std::string>& control) {
    if (control && (control->empty() || (*control)[0] != '/')) {
        return MakeError("Invalid control socket path \"" + *control + "\": not absolute");
    }
    return {};
}

Result<std::chrono::seconds> DrainLimitOf(const Config& config) {
    if (!config.DrainLimit) return std::chrono::seconds(3600);
    if (*config.DrainLimit < 0) {
        return MakeError("Invalid drain limit " + std::to_string(*config.DrainLimit) + ": below 0");
    }
    return std::chrono::seconds(*config.DrainLimit);
}

std::string DefaultControlPath(const std::string& canonicalPath) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(canonicalPath.data(), canonicalPath.size(), digest, &size, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string path(kControlDirectory);
    path += '/';
    for (int i = 0; i < 16; ++i) {
        path += hex[digest[i] >> 4];
        path += hex[digest[i] & 15];
    }
    return path + ".sock";
}

Result<ControlPlace> ControlPlaceOf(const Config& config, const std::string& configFile) {
    if (config.Control) return ControlPlace{*config.Control, false};
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(configFile.c_str(), nullptr), &std::free);
    if (!canonical) return SystemError("realpath", configFile, errno);
    return ControlPlace{DefaultControlPath(canonical.get()), true};
}

}  // namespace halvorine

#include "config/read_config.h"

#include "config/files.h"
#include "config/preprocess.h"
#include "config/record_json.h"
#include "process/format.h"
#include "process/host_lookups.h"
#include "process/options.h"
#include "process/report.h"

namespace halvorine {

Config currentConfig;
std::string configFile;

Err ReadConfigFile(Config& record, const std::string& path, std::vector<UnknownKey>* unknownKeys) {
    Result<files::Status> status = files::Stat(path);
    if (!status) return status.error();
    if (status.value().directory) return MakeError(Format("%s isn't a file", {path}));
    Result<std::string> text = files::ReadAll(path);
    if (!text) return text.error();
    Result<Preprocessed> source = PreprocessJson(text.value(), path);
    if (!source) return source.error();
    // Decoded apart, so that a failed read leaves the record as it was.
    Config decoded;
    std::vector<UnknownKey> unknown;
    if (Err err = DecodeConfig(source.value().json, source.value().places, decoded, unknown)) return err;
    record = std::move(decoded);
    if (unknownKeys) *unknownKeys = std::move(unknown);
    return {};
}

namespace {

constexpr const char* systemConfig = "/etc/halvorine/config.json";

// True when candidate was read. A candidate that does not exist, or that
// includes a file that does not exist, is passed over; any other failure ends
// the search.
bool tryCandidate(const std::string& candidate, std::vector<UnknownKey>& unknownKeys) {
    Err err = ReadConfigFile(currentConfig, candidate, &unknownKeys);
    if (!err) {
        configFile = candidate;
        return true;
    }
    if (err->notExist()) return false;
    Abort(3, options.Mono, "Failed to read configuration file: %s.", {candidate}, err);
}

}  // namespace

std::vector<UnknownKey> readConfig() {
    const bool mono = options.Mono;
    std::vector<UnknownKey> unknownKeys;
    if (!options.Config.empty()) {
        configFile = options.Config;
        Result<std::string> absolute = files::Abs(options.Config);
        if (!absolute) {
            Abort(1, mono, "Cannot get the absolute path to configuration file: %s.", {options.Config},
                  absolute.error());
        }
        if (Err err = ReadConfigFile(currentConfig, absolute.value(), &unknownKeys)) {
            Abort(3, mono, "Failed to read configuration file: %s.", {absolute.value()}, err);
        }
        return unknownKeys;
    }

    if (Result<std::string> home = HomeDir(); !home) {
        Warn(mono, "Failed to fetch home path.", {}, home.error());
    } else if (tryCandidate(files::Join(home.value(), "halvorine.json"), unknownKeys)) {
        return unknownKeys;
    }
    if (Result<std::string> dir = ExecDir(); !dir) {
        Warn(mono, "Failed to fetch executable path.", {}, dir.error());
    } else if (tryCandidate(files::Join(dir.value(), "halvorine.json"), unknownKeys)) {
        return unknownKeys;
    }
    if (tryCandidate(systemConfig, unknownKeys)) return unknownKeys;
    Abort(2, mono, "Cannot find configuration file.");
}

}  // namespace halvorine

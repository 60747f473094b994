/*
 * Stats, reads, preprocesses and decodes one file, and the first step to fail ends the read with
 * its error.
 */
#include "config/read_config.h"

#include "base/files.h"
#include "base/format.h"
#include "config/preprocess.h"
#include "config/record_json.h"

namespace halvorine {

Config currentConfig;

Err ReadConfigFile(Config& record, const std::string& path, std::vector<UnknownKey>* unknownKeys) {
    Result<files::Status> status = files::Stat(path);
    if (!status) return status.error();
    // A directory passes the stat, so it is refused here, before the read.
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
    // Replaces what the caller's list held, and is reached only after a successful decode.
    if (unknownKeys) *unknownKeys = std::move(unknown);
    return {};
}

}  // namespace halvorine

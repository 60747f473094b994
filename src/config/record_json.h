// JSON form of both records. Decoding matches keys without regard to letter
// case, in document order (a later duplicate wins); null and absent keys leave
// a field empty; integers must be integer literals in the 32-bit range.
// Encoding writes every field in declared order but optional numbers and
// texts that are unset, absent lists as null, and &, < and > as \u0026,
// \u003c and \u003e.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/record.h"
#include "config/source_map.h"

namespace halvorine {

// A key that matched no field of its object: its path as the key is written
// ("tunnels[0].listen.adress"), the key, and the keys that object knows.
struct UnknownKey {
    std::string path;
    std::string key;
    std::span<const std::string_view> fields;
};

// Decodes into record, which is changed in place (as a fresh record normally).
// Errors name places in the JSON text.
Err DecodeConfig(std::string_view json, Config& record);
Err DecodeConfig(std::string_view json, WrittenConfig& record);
// The same for preprocessed text: errors name the files, lines and columns
// the text came from, and the resolved form lists the keys it ignored, in
// document order.
Err DecodeConfig(std::string_view json, const SourceMap& places, Config& record,
                 std::vector<UnknownKey>& unknownKeys);
Err DecodeConfig(std::string_view json, const SourceMap& places, WrittenConfig& record);

// indent is the text of one nesting level: " " for the hand-off file, four
// spaces for String and the display.
std::string EncodeConfig(const Config& record, std::string_view indent);
std::string EncodeConfig(const WrittenConfig& record, std::string_view indent);

}  // namespace halvorine

// JSON form of both records. Decoding matches keys without regard to letter
// case, in document order (a later duplicate wins); null and absent keys leave
// a field empty; integers must be integer literals in the 32-bit range.
// Encoding writes every field in declared order, absent lists as null, and
// &, < and > as \u0026, \u003c and \u003e.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/record.h"

namespace halvorine {

// Decodes into record, which is changed in place (as a fresh record normally).
Err DecodeConfig(std::string_view json, Config& record);
Err DecodeConfig(std::string_view json, Config_& record);

// indent is the text of one nesting level: " " for the hand-off file, four
// spaces for String and the display.
std::string EncodeConfig(const Config& record, std::string_view indent);
std::string EncodeConfig(const Config_& record, std::string_view indent);

}  // namespace halvorine

// The program's version, as the banner and the metrics show it.
#pragma once

#include <string_view>

namespace halvorine {

inline constexpr std::string_view kVersionText = "1.1";

}  // namespace halvorine

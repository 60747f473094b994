// When the certificates of PEM texts run out, for the metrics' alert before
// they do.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvorine {

// The earliest notAfter, in seconds since the epoch, of the certificates of
// text (as the TLS sides read them, passing over what does not decode), or
// of earlier when that is earlier; none when neither has one.
std::optional<int64_t> EarliestNotAfter(std::string_view text, std::optional<int64_t> earlier = std::nullopt);

}  // namespace halvorine

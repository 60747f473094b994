// The bounds an operator may set on a tunnel's connections: how many it
// serves at once and how long one may stay silent. Both are off unless set.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.h"
#include "config/record.h"

namespace halvorine {

// The listening side's max-connections, or none when absent; a number below
// 1 is an error.
Result<std::optional<int32_t>> MaxConnectionsOf(const TCPListen& listen);

// The tunnel's idle-timeout, or none when absent; a number below 1 is an
// error.
Result<std::optional<std::chrono::seconds>> IdleLimitOf(const Tunnel& tunnel);

}  // namespace halvorine

// How long the TLS clients of one tunnel have to finish their handshake.
#pragma once

#include <chrono>

#include "base/error.h"
#include "config/record.h"

namespace halvorine {

// The listening side's handshake-timeout in seconds, or kClientHandshakeLimit
// when it has none or 0; a negative one is an error. A plain listening side
// has no handshake: its value, like its other TLS keys, is neither used nor
// checked.
Result<std::chrono::steady_clock::duration> HandshakeLimitOf(const TCPListen& listen);

}  // namespace halvorine

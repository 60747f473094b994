/*
 * Turns the configured seconds into a duration, testing for certificates before the sign so that a
 * negative value is refused only where TLS is used.
 */
#include "tunnel/handshake_limit.h"

#include <string>

#include "tunnel/listener.h"

namespace halvorine {

Result<std::chrono::steady_clock::duration> HandshakeLimitOf(const TCPListen& listen) {
    int32_t seconds = listen.HandshakeTimeout.value_or(0);
    if (Items(listen.Certs).empty() || seconds == 0) return kClientHandshakeLimit;
    if (seconds < 0) return MakeError("Invalid handshake-timeout: " + std::to_string(seconds));
    return std::chrono::steady_clock::duration(std::chrono::seconds(seconds));
}

}  // namespace halvorine

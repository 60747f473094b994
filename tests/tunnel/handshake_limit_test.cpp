/*
 * Builds a listener's settings from each row of a table and checks that HandshakeLimitOf gives
 * either the expected duration or the expected error text.
 */
#include "tunnel/handshake_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tunnel/listener.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;

// On a TLS side, zero counts as unset and gives the default. The largest value, 2147483647s, is
// about 2.1e18 nanoseconds, which still fits a signed 64-bit count. The smallest is written as a
// subtraction because 2147483648 does not fit an int.
TEST(HandshakeLimit, TheTunnelsOwnSecondsOrTheDefaultAndNegativeRefusedOnATlsSide) {
    struct Case {
        bool tls;
        std::optional<int32_t> seconds;
        std::chrono::steady_clock::duration limit;  // when accepted
        const char* error;                          // else
    } cases[] = {
        {true, std::nullopt, kClientHandshakeLimit, nullptr},
        {true, 0, kClientHandshakeLimit, nullptr},
        {true, 30, 30s, nullptr},
        {true, 1, 1s, nullptr},
        {true, 2147483647, 2147483647s, nullptr},
        {true, -1, {}, "Invalid handshake-timeout: -1"},
        {true, -2147483647 - 1, {}, "Invalid handshake-timeout: -2147483648"},
        // A plain side has no handshake to limit.
        {false, 30, kClientHandshakeLimit, nullptr},
        {false, -1, kClientHandshakeLimit, nullptr},
    };
    for (const Case& c : cases) {
        // 999 stands for an unset value in the trace; no row uses it as a number of seconds.
        SCOPED_TRACE(testing::Message() << c.tls << " " << c.seconds.value_or(999));
        TCPListen listen;
        // Having a certificate pair is what makes this listener a TLS side.
        if (c.tls) listen.Certs = std::vector<CertKeyPair>{{"a.pem", "a.key", "", "", ""}};
        listen.HandshakeTimeout = c.seconds;
        Result<std::chrono::steady_clock::duration> limit = HandshakeLimitOf(listen);
        if (c.error) {
            ASSERT_FALSE(limit);
            EXPECT_EQ(limit.error().text, c.error);
        } else {
            ASSERT_TRUE(limit) << limit.error().text;
            EXPECT_EQ(limit.value(), c.limit);
        }
    }
}

}  // namespace
}  // namespace halvorine

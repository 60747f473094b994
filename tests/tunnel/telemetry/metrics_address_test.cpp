/*
 * Checks ParseMetricsAddress against two tables: texts that must split into host and port, and
 * texts that must be refused with an exact message. Brackets are dropped from the host, and an
 * empty host is accepted and stays empty.
 */
#include "tunnel/telemetry/metrics_address.h"

#include <gtest/gtest.h>

namespace halvorine {
namespace {

TEST(MetricsAddress, ReadsTheAddressTextsTheTunnelLabelsWrite) {
    const struct {
        const char* text;
        const char* host;
        int32_t port;
    } cases[] = {
        {"127.0.0.1:9100", "127.0.0.1", 9100},
        {"[::1]:9100", "::1", 9100},
        {"[fe80::1%eth0]:1", "fe80::1%eth0", 1},
        {"localhost:65535", "localhost", 65535},
        {":9100", "", 9100},
    };
    for (const auto& c : cases) {
        Result<MetricsAddress> address = ParseMetricsAddress(c.text);
        // Stops the test on a refusal, since value() below needs a success; error() is evaluated
        // only if the assertion fails.
        ASSERT_TRUE(address) << c.text << ": " << address.error().text;
        EXPECT_EQ(address.value().host, c.host) << c.text;
        EXPECT_EQ(address.value().port, c.port) << c.text;
    }
}

// Ports 0 and 65536 sit just outside the accepted range, and 99999999999 does not fit in 32 bits.
TEST(MetricsAddress, RefusesWhatNoListenCouldUseSayingWhy) {
    const struct {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "missing port"},
        {"127.0.0.1", "missing port"},
        {"::1:9100", "an IPv6 address is written in brackets"},
        {"[::1:9100", "unbalanced brackets"},
        {"::1]:9100", "unbalanced brackets"},
        {"[127.0.0.1]:9100", "brackets hold an IPv6 address only"},
        {"[]:9100", "brackets hold an IPv6 address only"},
        {"a b:9100", "invalid host"},
        {"127.0.0.1:", "invalid port"},
        {"127.0.0.1:0", "invalid port"},
        {"127.0.0.1:65536", "invalid port"},
        {"127.0.0.1:-1", "invalid port"},
        {"127.0.0.1:+80", "invalid port"},
        {"127.0.0.1:80 ", "invalid port"},
        {"127.0.0.1:99999999999", "invalid port"},
    };
    for (const auto& c : cases) {
        Result<MetricsAddress> address = ParseMetricsAddress(c.text);
        ASSERT_FALSE(address) << c.text;
        EXPECT_EQ(address.error().text, std::string("Invalid metrics address \"") + c.text + "\": " + c.why);
    }
}

}  // namespace
}  // namespace halvorine

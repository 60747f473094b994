/*
 * One optional number goes through both MaxConnectionsOf and IdleLimitOf, which must accept and
 * refuse the same values, each with an error text that names its own setting.
 */
#include "tunnel/connection_bounds.h"

#include <string>

#include <gtest/gtest.h>

namespace halvorine {
namespace {

// Absent is off; any number from 1 up is the bound; 0 and below are
// refused with the value named.
TEST(ConnectionBounds, AbsentIsOffAndOnlyPositiveNumbersBound) {
    struct Case {
        std::optional<int32_t> value;
        bool ok;
    } cases[] = {{std::nullopt, true}, {1, true}, {2147483647, true}, {0, false}, {-1, false}};
    for (const Case& c : cases) {
        // The 999 only labels the absent case in a failure's trace; it is not among the values
        // tried.
        SCOPED_TRACE(c.value ? *c.value : 999);
        Tunnel tunnel;
        tunnel.Listen.MaxConnections = c.value;
        tunnel.IdleTimeout = c.value;
        Result<std::optional<int32_t>> most = MaxConnectionsOf(tunnel.Listen);
        Result<std::optional<std::chrono::seconds>> idle = IdleLimitOf(tunnel);
        // Fatal, so that value() and error() below are read only from a result in the expected
        // state.
        ASSERT_EQ(most.ok(), c.ok);
        ASSERT_EQ(idle.ok(), c.ok);
        if (c.ok) {
            EXPECT_EQ(most.value(), c.value);
            EXPECT_EQ(idle.value().has_value(), c.value.has_value());
            if (c.value) {
                EXPECT_EQ(idle.value()->count(), *c.value);
            }
        } else {
            // Every refused case holds a number, as the absent one is ok, so the dereference is
            // sound.
            std::string number = std::to_string(*c.value);
            EXPECT_EQ(most.error().text, "Invalid max-connections: " + number);
            EXPECT_EQ(idle.error().text, "Invalid idle-timeout: " + number);
        }
    }
}

}  // namespace
}  // namespace halvorine

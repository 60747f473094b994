/*
 * Runs ProxyVersionOf over a table of optional numbers and checks that it gives either a version
 * from 0 to 2 or an error whose text quotes the refused number.
 */
#include "tunnel/proxy/proxy_setting.h"

#include <gtest/gtest.h>

#include <optional>

namespace halvorine {
namespace {

TEST(ProxySetting, NoneZeroOneAndTwoAreVersionsAndAnyOtherNumberIsRefused) {
    struct Case {
        // An unset value and a written 0 both give version 0, so a caller cannot tell them apart
        // from the result.
        std::optional<int32_t> written;
        int version;        // when accepted
        const char* error;  // else
    } cases[] = {
        {std::nullopt, 0, nullptr}, {0, 0, nullptr}, {1, 1, nullptr}, {2, 2, nullptr},
        {3, 0, "Invalid proxy-protocol: 3"}, {-1, 0, "Invalid proxy-protocol: -1"},
        {2147483647, 0, "Invalid proxy-protocol: 2147483647"},
    };
    for (const auto& c : cases) {
        TCPConnect connect;
        connect.ProxyProtocol = c.written;
        Result<int> version = ProxyVersionOf(connect);
        if (c.error) {
            ASSERT_FALSE(version) << c.error;
            EXPECT_EQ(version.error().text, c.error);
        } else {
            ASSERT_TRUE(version) << version.error().text;
            EXPECT_EQ(version.value(), c.version);
        }
    }
}

}  // namespace
}  // namespace halvorine

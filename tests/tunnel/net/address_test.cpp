/*
 * Checks, without opening a socket, how addresses and errors are put into words, how a time-out in
 * seconds becomes a deadline, and how long to pause after a failed accept. The tests are
 * independent of one another, but within the back-off test one object carries its pause from call
 * to call, so the order of those calls matters.
 */
#include "tunnel/net/address.h"

#include <gtest/gtest.h>

#include "tunnel/net/acceptor.h"
#include "tunnel/net/deadline.h"

namespace halvorine {
namespace {

// The brackets keep the address's own colons apart from the one before the port. The port is
// printed unchecked, so -1 appears as it stands.
TEST(AddressText, BracketsAddressesWithAColonAndLeavesTheRestAsWritten) {
    const struct {
        std::string addr;
        int32_t port;
        std::string text;
    } cases[] = {
        {"::1", 443, "[::1]:443"},
        {"127.0.0.1", 443, "127.0.0.1:443"},
        {"", 443, ":443"},
        {"example.org", 8080, "example.org:8080"},
        {"fe80::1%eth0", 22, "[fe80::1%eth0]:22"},
        {"127.0.0.1", -1, "127.0.0.1:-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(AddressText(c.addr, c.port), c.text) << c.addr;
}

TEST(NetError, NamesTheOperationAddressAndCallInLowerCase) {
    Error e = NetError("listen", "127.0.0.1:80", "bind", std::make_error_code(std::errc::address_in_use));
    EXPECT_EQ(e.text, "listen tcp 127.0.0.1:80: bind: address already in use");
    EXPECT_EQ(e.code, EADDRINUSE);
    EXPECT_EQ(NetError("dial", "h:1", "connect", asio::error::connection_refused).code, ECONNREFUSED);
    // asio's eof belongs to asio's own error category, not the system's, so there is no errno to
    // report and the code is 0.
    EXPECT_EQ(NetError("dial", "h:1", "connect", asio::error::eof).code, 0);
    EXPECT_EQ(TimeoutError("[::1]:9").text, "dial tcp [::1]:9: i/o timeout");
    EXPECT_EQ(InvalidPortError("dial", "h:70000").text, "dial tcp: address h:70000: invalid port");
}

TEST(DialDeadline, ZeroSetsNoneAndAnyOtherValueCountsFromNowInSeconds) {
    auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(DialDeadline(0, now));
    EXPECT_EQ(*DialDeadline(2, now), now + std::chrono::seconds(2));
    EXPECT_EQ(*DialDeadline(-1, now), now - std::chrono::seconds(1));
    // INT32_MAX seconds is about 2.1e18 nanoseconds, which still fits a signed 64-bit count (about
    // 9.2e18).
    EXPECT_EQ(*DialDeadline(INT32_MAX, now) - now, std::chrono::seconds(INT32_MAX));
    EXPECT_TRUE(Passed(DialDeadline(-1, std::chrono::steady_clock::now())));
    EXPECT_FALSE(Passed(DialDeadline(5, std::chrono::steady_clock::now())));
}

TEST(AcceptBackoff, PausesOnlyForExhaustionDoublingFrom5msTo1sUntilASuccess) {
    using std::chrono::milliseconds;
    AcceptBackoff backoff;
    auto emfile = std::make_error_code(std::errc::too_many_files_open);
    // An aborted connection is not exhaustion: it asks for no pause and does not advance the
    // doubling, so the first emfile below still gets 5 ms.
    EXPECT_EQ(backoff.afterFailure(std::make_error_code(std::errc::connection_aborted)), milliseconds(0));
    std::vector<int64_t> pauses;
    for (int i = 0; i < 10; ++i) pauses.push_back(backoff.afterFailure(emfile).count());
    // Doubling 640 would give 1280, which the cap cuts to 1000.
    EXPECT_EQ(pauses, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
    EXPECT_EQ(backoff.afterFailure(std::make_error_code(std::errc::too_many_files_open_in_system)),
              milliseconds(1000));
    // After the reset the pause starts again at 5 ms, and the different exhaustion errors below
    // share one doubling: 5, 10, 20.
    backoff.reset();
    EXPECT_EQ(backoff.afterFailure(std::make_error_code(std::errc::no_buffer_space)), milliseconds(5));
    EXPECT_EQ(backoff.afterFailure(std::make_error_code(std::errc::not_enough_memory)), milliseconds(10));
    // As the sockets report it.
    EXPECT_EQ(backoff.afterFailure(asio::error::no_descriptors), milliseconds(20));
}

}  // namespace
}  // namespace halvorine

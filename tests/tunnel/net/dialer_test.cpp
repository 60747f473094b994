/*
 * Runs DialTcp to its end on a local loop and checks either the connected socket or the text of
 * the error. The peers are echo servers on loopback, a port where nothing listens, and a listener
 * that leaves connects unanswered. One test passes its own lookup function as the last argument,
 * to choose the addresses a name stands for.
 */
#include "tunnel/net/dialer.h"

#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "tunnel/run_loop.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using test::RunOn;

Deadline in(std::chrono::milliseconds span) { return std::chrono::steady_clock::now() + span; }

// A dial that did not finish also reads as "connected", which matches none of the expected error
// texts, so the comparison fails in that case too.
std::string dialError(asio::io_context& loop, const std::string& host, int port, Deadline deadline) {
    auto result = RunOn(loop, DialTcp(host, port, deadline));
    if (!result || *result) return "connected";
    return result->error().text;
}

TEST(DialTcp, ConnectsAndSetsNoDelayAndKeepAlive) {
    test::ScriptedServer server(test::EchoScript);
    asio::io_context loop;
    auto stream = RunOn(loop, DialTcp("127.0.0.1", server.port(), in(10s)));
    ASSERT_TRUE(stream && *stream);
    TcpSocket& socket = stream->value().socket();
    asio::ip::tcp::no_delay noDelay;
    asio::socket_base::keep_alive keepAlive;
    socket.get_option(noDelay);
    socket.get_option(keepAlive);
    EXPECT_TRUE(noDelay.value());
    EXPECT_TRUE(keepAlive.value());
}

// A name with two addresses, of which only the second can listen: the test
// servers listen on 127.0.0.1 alone.
asio::awaitable<Result<Addresses>> twoAddresses(asio::io_context::executor_type, const std::string&, Deadline) {
    co_return Addresses{asio::ip::make_address("127.0.0.2"), asio::ip::make_address("127.0.0.1")};
}

TEST(DialTcp, TriesEveryAddressOfANameInTurn) {
    test::ScriptedServer server(test::EchoScript);
    asio::io_context loop;
    auto stream = RunOn(loop, DialTcp("two.test", server.port(), std::nullopt, twoAddresses));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(*stream) << stream->error().text;
    // The remote address shows that the second entry was the one connected, not merely that some
    // connect succeeded.
    EXPECT_EQ(stream->value().socket().remote_endpoint().address(), asio::ip::make_address("127.0.0.1"));

    // When none answers, the error is the first address's.
    int closed = test::FreePort();
    auto refused = RunOn(loop, DialTcp("two.test", closed, std::nullopt, twoAddresses));
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().text, "dial tcp 127.0.0.2:" + std::to_string(closed) + ": connect: connection refused");

    // And through the system's resolver, where localhost may have ::1 besides.
    auto local = RunOn(loop, DialTcp("localhost", server.port(), std::nullopt));
    ASSERT_TRUE(local);
    EXPECT_TRUE(*local) << local->error().text;
}

TEST(DialTcp, ReportsFailuresInTheWordsOfTheSystem) {
    asio::io_context loop;
    int closed = test::FreePort();
    EXPECT_EQ(dialError(loop, "127.0.0.1", closed, std::nullopt),
              "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused");
    // 70000 is above 65535, the highest port, so the error is about the address and names no
    // connect call.
    EXPECT_EQ(dialError(loop, "127.0.0.1", 70000, std::nullopt), "dial tcp: address 127.0.0.1:70000: invalid port");
    // Only the start is compared, because the rest is the resolver's own wording. The .invalid
    // domain is reserved and never resolves.
    EXPECT_EQ(dialError(loop, "nosuch.invalid", 80, in(20s)).rfind("dial tcp: lookup nosuch.invalid: ", 0), 0u);
}

TEST(DialTcp, APassedDeadlineFailsAtOnceWithoutConnecting) {
    test::ScriptedServer server(test::EchoScript);
    asio::io_context loop;
    // A time-out of -1 gives a deadline one second in the past. The server is listening, so a
    // connect that was tried would succeed.
    EXPECT_EQ(dialError(loop, "127.0.0.1", server.port(), DialDeadline(-1, std::chrono::steady_clock::now())),
              "dial tcp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout");
    // Gives the server time to count a connection made by mistake; without the pause, zero could
    // merely mean that it had not accepted yet.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.accepted(), 0);
}

TEST(DialTcp, GivesUpOnAnUnansweredConnectAtTheDeadline) {
    // A connect to this listener is neither completed nor refused, so only the deadline can end
    // the dial.
    test::FullBacklogListener silent;
    asio::io_context loop;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dialError(loop, "127.0.0.1", silent.port(), in(300ms)),
              "dial tcp 127.0.0.1:" + std::to_string(silent.port()) + ": i/o timeout");
    // The clock was read before the 300 ms deadline was set, so a dial that ends much sooner did
    // not wait for it; 50 ms is left as tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

}  // namespace
}  // namespace halvorine

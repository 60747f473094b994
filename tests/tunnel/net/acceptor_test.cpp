/*
 * Tests ListenTcp on real sockets: the families an empty host covers, the options set on the
 * listener, and the error texts for a taken port, a bad port and an unknown name. Each test drives
 * the listen coroutine to its end on its own io_context through one helper; what follows uses
 * synchronous socket calls, so the loop need not run again for them.
 */
#include "tunnel/net/acceptor.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "tunnel/net/tcp_stream.h"
#include "tunnel/run_loop.h"

namespace halvorine {
namespace {

using test::RunOn;

// An empty result from RunOn becomes the error "did not finish"; an error of ListenTcp itself
// passes through with its own text.
Result<TcpAcceptor> listen(asio::io_context& loop, const std::string& host, int32_t port) {
    auto result = RunOn(loop, ListenTcp(loop.get_executor(), host, port));
    if (!result) return MakeError("did not finish");
    return std::move(*result);
}

int option(TcpAcceptor& acceptor, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    getsockopt(acceptor.native_handle(), SOL_SOCKET, name, &value, &len);
    return value;
}

// The kernel completes the connection in the listener's backlog, so one thread can connect first
// and accept afterwards.
bool accepts(TcpAcceptor& acceptor, const std::string& from) {
    int fd = test::ConnectTo(from, acceptor.local_endpoint().port());
    if (fd < 0) return false;
    TcpSocket peer(acceptor.get_executor());
    std::error_code ec;
    acceptor.accept(peer, ec);
    close(fd);
    return !ec;
}

TEST(ListenTcp, EmptyAddressListensOnBothFamilies) {
    asio::io_context loop;
    auto acceptor = listen(loop, "", 0);
    ASSERT_TRUE(acceptor) << acceptor.error().text;
    EXPECT_TRUE(accepts(acceptor.value(), "127.0.0.1"));
    if (test::HasIPv6Loopback()) {
        EXPECT_TRUE(accepts(acceptor.value(), "::1"));
    }
}

TEST(ListenTcp, ReusesAddressesButNeverSharesAPort) {
    asio::io_context loop;
    auto first = listen(loop, "127.0.0.1", 0);
    ASSERT_TRUE(first);
    EXPECT_NE(option(first.value(), SO_REUSEADDR), 0);
    EXPECT_EQ(option(first.value(), SO_REUSEPORT), 0);
    int port = first.value().local_endpoint().port();
    // The first listener is still open, so its port is taken: SO_REUSEADDR alone does not let two
    // sockets listen on one address and port.
    auto second = listen(loop, "127.0.0.1", port);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

TEST(ListenTcp, ResolvesHostNamesAndRefusesBadPorts) {
    asio::io_context loop;
    auto named = listen(loop, "localhost", 0);
    ASSERT_TRUE(named) << named.error().text;
    EXPECT_EQ(named.value().local_endpoint().address().to_string(), "127.0.0.1");

    auto badPort = listen(loop, "127.0.0.1", 65536);
    ASSERT_FALSE(badPort);
    EXPECT_EQ(badPort.error().text, "listen tcp: address 127.0.0.1:65536: invalid port");
    auto unknown = listen(loop, "nosuch.invalid", 0);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text.rfind("listen tcp: lookup nosuch.invalid: ", 0), 0u);
}

}  // namespace
}  // namespace halvorine

// The close of a plain connection: what was written still arrives, and the
// socket lingers until the peer closes or the span ends.
#include "tunnel/net/tcp_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "support/loopback.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;

using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type>;

// Our end of a loopback connection, on loop, and the peer's end as a blocking
// socket with a receive time-out.
struct Connection {
    TcpSocket ours;
    int peer;
};

Connection connectOn(asio::io_context& loop) {
    Acceptor acceptor(loop.get_executor(), {asio::ip::address_v4::loopback(), 0});
    int peer = test::ConnectTo("127.0.0.1", acceptor.local_endpoint().port());
    return {acceptor.accept(), peer};
}

bool descriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(CloseDelivering, DeliversWhatWasWrittenThenLingersUntilThePeerClosesOrTheSpanEnds) {
    struct Case {
        const char* name;
        bool peerCloses;
        std::chrono::steady_clock::duration span;
    };
    // A span far beyond the loop's bound shows that the peer's close ended
    // the linger.
    const Case cases[] = {{"the peer closes", true, 1h}, {"the span ends", false, 50ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context loop;
        auto [ours, peer] = connectOn(loop);
        int fd = ours.native_handle();
        asio::write(ours, asio::buffer(std::string("last words")));
        CloseDelivering(ours, c.span);
        bool eof = false;
        EXPECT_EQ(test::ReceiveAll(peer, &eof), "last words");
        EXPECT_TRUE(eof);
        if (c.peerCloses) ::close(peer);
        loop.run_for(10s);
        EXPECT_TRUE(loop.stopped()) << "the linger is still running";
        EXPECT_FALSE(descriptorOpen(fd));
        if (!c.peerCloses) ::close(peer);
    }
}

// A peer that has sent its last bytes and closed before ours: nothing is left
// to linger for, so the socket is closed at once, and what was written still
// arrives with the end of stream rather than a reset.
TEST(CloseDelivering, APeerThatHasClosedAlreadyIsNotWaitedFor) {
    asio::io_context loop;
    auto [ours, peer] = connectOn(loop);
    int fd = ours.native_handle();
    ASSERT_EQ(::write(peer, "bye", 3), 3);
    ::shutdown(peer, SHUT_WR);
    std::this_thread::sleep_for(50ms);
    asio::write(ours, asio::buffer(std::string("last words")));
    CloseDelivering(ours, 1h);
    EXPECT_FALSE(descriptorOpen(fd));
    bool eof = false;
    EXPECT_EQ(test::ReceiveAll(peer, &eof), "last words");
    EXPECT_TRUE(eof);
    EXPECT_EQ(loop.poll(), 0u) << "a linger was started";
    ::close(peer);
}

// The peer's close and the end of the span reach the loop in one pass: the
// loop is kept from running while both happen. Whichever the loop takes
// first, the other finds the linger over and touches nothing.
TEST(CloseDelivering, APeersCloseAtTheEndOfTheSpanEndsTheLingerOnce) {
    for (int round = 0; round < 3; ++round) {
        asio::io_context loop;
        auto [ours, peer] = connectOn(loop);
        int fd = ours.native_handle();
        CloseDelivering(ours, 20ms);
        loop.poll();  // the linger now waits for both
        ::close(peer);
        std::this_thread::sleep_for(100ms);
        loop.run_for(10s);
        EXPECT_TRUE(loop.stopped()) << "the linger is still running";
        EXPECT_FALSE(descriptorOpen(fd));
    }
}

}  // namespace
}  // namespace halvorine

// Bytes through the real binary: exact transfers, many connections, and how
// a connection ends.
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/tunnel_fixture.h"
#include "support/loopback.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;

// Tests create their backend first, since start() needs its port, and then talk through connect().
// start() returns void so that it can use ASSERT, which leaves start() but not the test that
// called it.
class TunnelRelay : public ::testing::Test {
protected:
    // One tunnel from a fresh port to backend.
    void start(int backendPort) {
        spec_.listenPort = FreePort();
        spec_.connectPort = backendPort;
        daemon_ = StartTunnels(dir_, {spec_});
        ASSERT_TRUE(daemon_->waitStarted()) << daemon_->err();
        ASSERT_TRUE(WaitForListener(spec_.listenPort));
    }
    int connect() { return ConnectTo("127.0.0.1", spec_.listenPort); }

    TempDir dir_;
    TunnelSpec spec_;
    // Declared last and so destroyed first, before the directory that holds its configuration.
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(TunnelRelay, CarriesSeveralMegabytesEachWayByteExact) {
    // 6291456 bytes up and 5242883 down: the lengths differ, and the odd one does not end on a
    // round buffer size.
    std::string up = RandomBytes(6 << 20), down = RandomBytes((5 << 20) + 3);
    std::string atBackend;
    ScriptedServer backend([&](int fd) { atBackend = Exchange(fd, down, up.size()); });
    start(backend.port());
    int fd = connect();
    std::string atClient = Exchange(fd, up, down.size());
    close(fd);
    // Allows up to 2000 times 5 ms, ten seconds, for the backend's script to finish, because that
    // script assigns atBackend on the server's side and it is read below.
    for (int i = 0; i < 2000 && backend.finished() == 0; ++i) std::this_thread::sleep_for(5ms);
    // Compared inside EXPECT_TRUE so that a failure prints a length and not megabytes of random
    // bytes.
    EXPECT_TRUE(atClient == down) << atClient.size();
    EXPECT_TRUE(atBackend == up) << atBackend.size();
    EXPECT_EQ(daemon_->countInErr("WARNING"), 0) << daemon_->err();
}

TEST_F(TunnelRelay, ServesManyConcurrentConnections) {
    ScriptedServer backend(EchoScript);
    start(backend.port());
    constexpr int kConnections = 200;
    std::vector<int> fds;
    // All connections are opened before the first thread starts, so the tunnel holds 200 at once.
    for (int i = 0; i < kConnections; ++i) fds.push_back(connect());
    std::vector<std::thread> clients;
    std::atomic<int> exact{0};
    for (int i = 0; i < kConnections; ++i) {
        // i is captured by value because the loop goes on changing it; fds is shared but no longer
        // grows.
        clients.emplace_back([&, i] {
            // Lengths run from 65536 to 65735, one for each connection, so bytes that went to the
            // wrong one would show.
            std::string data = RandomBytes(64 * 1024 + static_cast<size_t>(i));
            if (Exchange(fds[i], data, data.size()) == data) ++exact;
            close(fds[i]);
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(exact, kConnections);
    EXPECT_EQ(backend.accepted(), kConnections);
}

TEST_F(TunnelRelay, AHalfCloseEndsTheConnectionAndTheLateAnswerIsLost) {
    ScriptedServer backend([](int fd) {
        // Returns at the end of the request stream, so the answer is sent after the client's
        // half-close has already ended the relayed connection.
        ReceiveAll(fd);
        SendAll(fd, "late answer");
    });
    start(backend.port());
    int fd = connect();
    ASSERT_TRUE(SendAll(fd, "request"));
    // Ends the sending direction but keeps the socket readable, so the client could still take an
    // answer if one came.
    shutdown(fd, SHUT_WR);
    bool eof = false;
    EXPECT_EQ(ReceiveAll(fd, &eof), "");
    EXPECT_TRUE(eof);
    close(fd);
}

TEST_F(TunnelRelay, ABackendAnswerIsDeliveredWholeBeforeTheEnd) {
    std::string answer = RandomBytes(3 << 20);
    ScriptedServer backend([&](int fd) {
        // Takes the 5 bytes of "hello" first: closing a socket with unread input can reset the
        // connection and destroy the answer on its way.
        ReceiveUpTo(fd, 5);
        SendAll(fd, answer);
    });
    start(backend.port());
    int fd = connect();
    ASSERT_TRUE(SendAll(fd, "hello"));
    bool eof = false;
    EXPECT_TRUE(ReceiveAll(fd, &eof) == answer);
    EXPECT_TRUE(eof);
    close(fd);
}

TEST_F(TunnelRelay, AClientThatConnectsAndClosesLeavesNoTrace) {
    ScriptedServer backend(EchoScript);
    start(backend.port());
    close(connect());
    for (int i = 0; i < 2000 && backend.finished() == 0; ++i) std::this_thread::sleep_for(5ms);
    // One accepted connection shows that the tunnel dials the backend even for a client that
    // leaves without sending.
    EXPECT_EQ(backend.accepted(), 1);
    EXPECT_EQ(backend.finished(), 1);
    EXPECT_EQ(daemon_->countInErr("WARNING"), 0) << daemon_->err();
}

TEST_F(TunnelRelay, ABackendNotListeningWarnsOncePerConnectionAndTheTunnelKeepsAccepting) {
    // Nothing listens on this port, so each dial is refused.
    start(FreePort());
    for (int i = 1; i <= 3; ++i) {
        int fd = connect();
        ASSERT_GE(fd, 0);
        bool eof = false;
        EXPECT_EQ(ReceiveAll(fd, &eof), "");
        close(fd);
        std::string warning = "WARNING: Failed to dial to backend server: " + spec_.label() + ".";
        // The warning may be written after the client saw its end, so this waits up to ten seconds
        // for warning number i; the equality below then catches a surplus one.
        for (int t = 0; t < 2000 && daemon_->countInErr(warning) < i; ++t) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(daemon_->countInErr(warning), i);
    }
    EXPECT_EQ(daemon_->countInErr("         Error: dial tcp 127.0.0.1:" + std::to_string(spec_.connectPort) +
                                  ": connect: connection refused.\n"),
              3)
        << daemon_->err();
    EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace halvorine::test

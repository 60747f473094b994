// The connect timeout of a tunnel against a backend that never answers.
#include <poll.h>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/tunnel_fixture.h"
#include "support/loopback.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test sets the timeout through start(), connects one client to the tunnel and watches what
// that client and the daemon's standard error show while the dial to silent gets no answer.
struct SilentBackend : ::testing::Test {
    std::unique_ptr<DaemonProcess> start(int timeout) {
        spec.listenPort = FreePort();
        spec.connectPort = silent.port();
        spec.timeout = timeout;
        auto daemon = StartTunnels(dir, {spec});
        // EXPECT, not ASSERT, because ASSERT needs a function that returns void; a failed start is
        // recorded and the daemon is still handed back.
        EXPECT_TRUE(daemon->waitStarted()) << daemon->err();
        EXPECT_TRUE(WaitForListener(spec.listenPort));
        return daemon;
    }
    // Reads spec when called, as does timeoutError(), so start() must have filled in the ports
    // first.
    std::string warning() const { return "WARNING: Failed to dial to backend server: " + spec.label() + "."; }
    std::string timeoutError() const {
        return "Error: dial tcp 127.0.0.1:" + std::to_string(spec.connectPort) + ": i/o timeout.";
    }

    FullBacklogListener silent;
    TempDir dir;
    TunnelSpec spec;
};

TEST_F(SilentBackend, ANegativeTimeoutFailsEveryDialAtOnce) {
    auto daemon = start(-1);
    int fd = ConnectTo("127.0.0.1", spec.listenPort);
    bool eof = false;
    EXPECT_EQ(ReceiveAll(fd, &eof), "");
    EXPECT_TRUE(eof);
    close(fd);
    // The client's end of stream says nothing about the daemon's text, so this waits for the error
    // before the warnings are counted.
    ASSERT_TRUE(daemon->waitForErr(timeoutError())) << daemon->err();
    EXPECT_EQ(daemon->countInErr(warning()), 1);
}

TEST_F(SilentBackend, ATimeoutOfTwoSecondsEndsTheDialAfterThem) {
    auto daemon = start(2);
    // Taken before the connect so that the whole dial is inside the measured time; 1900ms leaves
    // 100 ms of slack below the two seconds, and no upper limit is set that a slow machine could
    // miss.
    auto begin = Clock::now();
    int fd = ConnectTo("127.0.0.1", spec.listenPort);
    bool eof = false;
    EXPECT_EQ(ReceiveAll(fd, &eof), "");
    EXPECT_TRUE(eof);
    EXPECT_GE(Clock::now() - begin, 1900ms);
    close(fd);
    ASSERT_TRUE(daemon->waitForErr(timeoutError())) << daemon->err();
    EXPECT_EQ(daemon->countInErr(warning()), 1);
}

TEST_F(SilentBackend, ATimeoutOfZeroSetsNoLimitOfItsOwn) {
    auto daemon = start(0);
    int fd = ConnectTo("127.0.0.1", spec.listenPort);
    std::this_thread::sleep_for(3s);
    // With a wait of 0 poll only looks: data or an end of stream would make fd readable and give
    // 1, so 0 means the connection is still open and quiet.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "the client connection ended";
    EXPECT_EQ(daemon->countInErr("WARNING"), 0) << daemon->err();
    close(fd);
}

}  // namespace
}  // namespace halvorine::test

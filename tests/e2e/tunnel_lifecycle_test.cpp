// How the tunnels start and how the process ends: failed listens, the count
// of tunnels that listen, the signals and the PID line.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/tunnel_fixture.h"
#include "support/loopback.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;

// Needs a backend that runs EchoScript behind the tunnel; a failed connect gives false without
// touching the descriptor.
bool echoesThrough(int port) {
    int fd = ConnectTo("127.0.0.1", port);
    bool ok = fd >= 0 && Exchange(fd, "ping", 4) == "ping";
    if (fd >= 0) close(fd);
    return ok;
}

TEST(TunnelLifecycle, TwoTunnelsOnOnePortFailTheSecondListenOnly) {
    TempDir dir;
    ScriptedServer backend(EchoScript);
    int port = FreePort();
    // Both listens start at once, so either may be the one that fails.
    TunnelSpec first{port, backend.port()}, second{port, backend.port()};
    auto daemon = StartTunnels(dir, {first, second});
    ASSERT_TRUE(daemon->waitForErr("address already in use")) << daemon->err();
    // The error above shows that one tunnel lost the port; this shows that the other one holds it.
    ASSERT_TRUE(WaitForListener(port));
    EXPECT_EQ(daemon->countInErr("WARNING: Failed to start tunnel: "), 1);
    // Two binds racing with SO_REUSEADDR may both succeed; the later listen then fails.
    EXPECT_EQ(daemon->countInErr("listen tcp 127.0.0.1:" + std::to_string(port) + ": "), 1) << daemon->err();
    // The address and the reason are counted apart because the text between them depends on which
    // call failed.
    EXPECT_EQ(daemon->countInErr(": address already in use."), 1) << daemon->err();
    EXPECT_TRUE(echoesThrough(port));
    EXPECT_TRUE(daemon->running());
}

TEST(TunnelLifecycle, NoTunnelListeningEndsTheProcessWithStatus4) {
    TempDir dir;
    // These servers occupy the ports that the tunnels are told to listen on, so both listens must
    // fail; the free ports on the connect side are just fillers.
    ScriptedServer holdsA(EchoScript), holdsB(EchoScript);
    TunnelSpec a{holdsA.port(), FreePort()}, b{holdsB.port(), FreePort()};
    auto daemon = StartTunnels(dir, {a, b});
    // Waiting for the exit first means that err() and out() are read after the process has written
    // its last.
    EXPECT_EQ(daemon->wait(), 4);
    std::string err = daemon->err();
    EXPECT_NE(err.find("WARNING: Failed to start tunnel: " + a.label() + "."), std::string::npos) << err;
    EXPECT_NE(err.find("WARNING: Failed to start tunnel: " + b.label() + "."), std::string::npos) << err;
    EXPECT_EQ(daemon->countInErr("ABORTED: No tunnels were activated.\n"), 1) << err;
    // The message is 36 characters long with its line feed, so this checks that nothing follows
    // it.
    EXPECT_EQ(err.substr(err.size() - 36), "ABORTED: No tunnels were activated.\n");
    EXPECT_EQ(daemon->out(), RunModePrelude(true) + "\n");
}

TEST(TunnelLifecycle, InterruptTerminateAndQuitEndWithALineFeedAndStatus0) {
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
        TempDir dir;
        ScriptedServer backend(EchoScript);
        TunnelSpec spec{FreePort(), backend.port()};
        auto daemon = StartTunnels(dir, {spec});
        ASSERT_TRUE(daemon->waitStarted());
        ASSERT_TRUE(WaitForListener(spec.listenPort));
        // This connection stays open across the signal, so the process has to end with a relay in
        // progress; the exchanged byte proves that the relay reached the backend before the signal
        // is sent.
        int open = ConnectTo("127.0.0.1", spec.listenPort);
        ASSERT_EQ(Exchange(open, "x", 1), "x");
        daemon->signal(sig);
        EXPECT_EQ(daemon->wait(), 0) << "signal " << sig;
        EXPECT_EQ(daemon->out(), RunModePrelude(true) + "\n") << "signal " << sig;
        bool eof = false;
        // Reads until the connection is over; eof is not checked, so the way it ends is left open.
        ReceiveAll(open, &eof);
        close(open);
    }
}

// An empty list is not the same as a list whose listens all failed: that one ends with status 4,
// this one keeps running.
TEST(TunnelLifecycle, AConfigurationWithoutTunnelsRunsUntilASignal) {
    TempDir dir;
    auto daemon = StartTunnels(dir, {});
    ASSERT_TRUE(daemon->waitStarted());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(daemon->running());
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
}

TEST(TunnelLifecycle, ThePidLineComesOnlyWhenAskedForInMonoOrColour) {
    TempDir dir;
    // The options replace the default of StartTunnels, so the second case really runs without
    // --mono.
    const struct {
        std::vector<std::string> options;
        std::string before, after;
    } cases[] = {
        {{"--mono", "--show-pid"}, "\nHalvorine PID: ", "\n"},
        {{"--show-pid"}, "\n\033[38;5;27;1mHalvorine PID: \033[0m\033[38;5;13m", "\033[0m\n"},
        {{"--mono"}, "", ""},
    };
    for (const auto& c : cases) {
        auto daemon = StartTunnels(dir, {}, c.options);
        ASSERT_TRUE(daemon->waitStarted());
        daemon->signal(SIGINT);
        EXPECT_EQ(daemon->wait(), 0);
        // For PID 42 in mono this is "\nHalvorine PID: 42\n\n", where the last line feed is the
        // one written at the end; without a PID line that one is all that remains.
        std::string expected = c.before.empty() ? "\n" : c.before + std::to_string(daemon->pid()) + c.after + "\n";
        // Looks at the first option only, so a mono case must list --mono first.
        bool mono = c.options[0] == "--mono";
        EXPECT_EQ(daemon->out(), RunModePrelude(mono) + expected);
    }
}

}  // namespace
}  // namespace halvorine::test

// The process under a service manager: a hang-up does not end the daemon
// process, and with NOTIFY_SOCKET the tunnels' readiness is told to the
// manager, the launcher exiting only once the daemon process runs them (or
// with its status when it could not).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e/daemon_harness.h"
#include "support/loopback.h"
#include "support/notify_receiver.h"
#include "support/run_binary.h"

namespace halvorine::test {
namespace {

namespace fs = std::filesystem;

const std::string kHangUpWarning =
    "WARNING: Ignored the hang-up signal: to reload the configuration, run halvorinectl reload.\n";

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// A listening socket that holds a port, so that a tunnel cannot listen there.
class TakenPort {
public:
    TakenPort() : port_(FreePort()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;  // as FreePort's reservation wants
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port_));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 1) != 0) {
            throw std::runtime_error("cannot hold the port");
        }
    }
    ~TakenPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int port_;
    int fd_ = -1;
};

class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override {
        chmod(base.path().c_str(), 0755);
        fs::create_directories(tmp);
    }

    // One tunnel per listening port, each to the backend.
    std::string config(std::vector<int> listenPorts, int backendPort) {
        std::string tunnels;
        for (int port : listenPorts) {
            tunnels += std::string(tunnels.empty() ? "" : ",\n") + "{\"listen\": {\"address\": \"127.0.0.1\", \"port\": " +
                       std::to_string(port) + "}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": " +
                       std::to_string(backendPort) + ", \"timeout\": 5}}";
        }
        return base.write("halvorine.json", "{\"tunnels\": [\n" + tunnels + "\n]}\n");
    }
    std::string config(int listenPort, int backendPort) { return config(std::vector<int>{listenPort}, backendPort); }

    RunOptions options(std::optional<std::string> notifySocket = std::nullopt) {
        RunOptions o;
        o.env["TMPDIR"] = tmp;
        o.env["NOTIFY_SOCKET"] = std::move(notifySocket);
        o.env["HALVORINE_READY_FD"] = std::nullopt;
        return o;
    }

    // A round trip through the tunnel to the echoing backend.
    static bool serves(int port) {
        int fd = ConnectTo("127.0.0.1", port);
        if (fd < 0) return false;
        bool echoed = Exchange(fd, "ping", 4) == "ping";
        ::close(fd);
        return echoed;
    }

    TempDir base;
    std::string tmp = base.path() + "/tmp";
    std::string errPath = base.path() + "/daemon.err";
};

TEST_F(ServiceProcess, HangUpIsOneWarningAndTheDaemonServesOn) {
    ScriptedServer backend(EchoScript);
    int port = FreePort();
    // Outside TMPDIR, so that the daemon process keeps the file.
    Daemon daemon =
        StartDaemon(BinaryPath(), {"--daemon", "--mono", "--config", config(port, backend.port())}, base.path(), options());
    ASSERT_TRUE(WaitForText(errPath, "Start successfully.")) << ReadFile(errPath);
    // The tunnel listens on its loop after the report, later on a loaded host.
    ASSERT_TRUE(WaitForListener(port));
    ASSERT_TRUE(serves(port));
    ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitForText(errPath, kHangUpWarning)) << ReadFile(errPath);
    EXPECT_TRUE(serves(port)) << ReadFile(errPath);
    // Each hang-up is told, once.
    ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
    ASSERT_TRUE(serves(port));
    for (int i = 0; i < 300 && countOf(ReadFile(errPath), kHangUpWarning) < 2; ++i) ::usleep(10000);
    EXPECT_EQ(countOf(ReadFile(errPath), kHangUpWarning), 2u) << ReadFile(errPath);
    EXPECT_EQ(countOf(ReadFile(errPath), "WARNING"), 2u) << ReadFile(errPath);
}

// A terminal's hang-up ends a --foreground run, as it did.
TEST_F(ServiceProcess, HangUpEndsAForegroundRun) {
    ScriptedServer backend(EchoScript);
    int port = FreePort();
    Daemon run = StartDaemon(BinaryPath(), {"--foreground", "--mono", "--config", config(port, backend.port())},
                             base.path(), options());
    ASSERT_TRUE(WaitForText(errPath, "Start successfully.")) << ReadFile(errPath);
    ASSERT_TRUE(WaitForListener(port));
    ASSERT_TRUE(serves(port));
    ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
    EXPECT_EQ(run.wait(), -1);
    EXPECT_TRUE(WaitForNoListener(port));
    EXPECT_EQ(ReadFile(errPath).find("WARNING"), std::string::npos) << ReadFile(errPath);
}

// The launcher exits once the daemon process told the manager its pid and
// that it is ready.
TEST_F(ServiceProcess, LauncherReturnsOnceTheDaemonReportedReadyWithItsPid) {
    ScriptedServer backend(EchoScript);
    int port = FreePort();
    NotifyReceiver manager("@halvorine-notify-" + std::to_string(::getpid()));
    Detached launcher = RunDetached(BinaryPath(), {"--mono", "--config", config(port, backend.port())}, base.path(),
                                    options(manager.address()));
    ASSERT_EQ(launcher.status, 0) << ReadFile(launcher.errPath);
    Daemon daemon = AdoptedDaemon();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(manager.receive(), "MAINPID=" + std::to_string(daemon.pid()) + "\nREADY=1");
    EXPECT_EQ(manager.receive(std::chrono::milliseconds(200)), std::nullopt);
    // Ready means listening: no wait for the listener here.
    EXPECT_TRUE(serves(port));
    EXPECT_TRUE(WaitForText(launcher.errPath, "SUCCESS: Start successfully.\n"));
}

// A daemon process that cannot listen ends before it is ready: the launcher
// exits with its status, so that the start fails, and nothing is sent.
TEST_F(ServiceProcess, LauncherEndsWithTheDaemonsStatusWhenNoTunnelListens) {
    TakenPort taken;
    NotifyReceiver manager(base.path() + "/notify");
    Detached launcher =
        RunDetached(BinaryPath(), {"--mono", "--config", config(taken.port(), 9)}, base.path(), options(manager.address()));
    EXPECT_EQ(launcher.status, 4) << ReadFile(launcher.errPath);
    std::string err = ReadFile(launcher.errPath);
    EXPECT_NE(err.find("WARNING: Failed to start tunnel: "), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("ABORTED: No tunnels were activated.\n")) << err;
    EXPECT_EQ(manager.receive(std::chrono::milliseconds(200)), std::nullopt);
    // Reaped by the launcher: nothing is left for this test to adopt.
    EXPECT_EQ(WaitForAnyChild(std::chrono::seconds(1)), -1);
}

// A tunnel that failed while another listens is a warning: ready once both
// are settled, whichever comes first.
TEST_F(ServiceProcess, LauncherReturnsOnceEveryTunnelListensOrFailed) {
    ScriptedServer backend(EchoScript);
    TakenPort taken;
    int port = FreePort();
    NotifyReceiver manager("@halvorine-notify-some-" + std::to_string(::getpid()));
    Detached launcher = RunDetached(BinaryPath(), {"--mono", "--config", config({taken.port(), port}, backend.port())},
                                    base.path(), options(manager.address()));
    ASSERT_EQ(launcher.status, 0) << ReadFile(launcher.errPath);
    Daemon daemon = AdoptedDaemon();
    ASSERT_TRUE(daemon);
    EXPECT_EQ(manager.receive(), "MAINPID=" + std::to_string(daemon.pid()) + "\nREADY=1");
    EXPECT_TRUE(serves(port));
    EXPECT_TRUE(WaitForText(launcher.errPath, "WARNING: Failed to start tunnel: <127.0.0.1:" +
                                                  std::to_string(taken.port()) + " -> "));
    EXPECT_EQ(manager.receive(std::chrono::milliseconds(200)), std::nullopt);
}

// Without NOTIFY_SOCKET the launch is as it was: no wait, so the launcher's
// 0 says nothing of the daemon process, which aborts on its own.
TEST_F(ServiceProcess, WithoutNotifySocketTheLauncherDoesNotWait) {
    TakenPort taken;
    Detached launcher = RunDetached(BinaryPath(), {"--mono", "--config", config(taken.port(), 9)}, base.path(), options());
    EXPECT_EQ(launcher.status, 0) << ReadFile(launcher.errPath);
    EXPECT_EQ(WaitForAnyChild(), 4);
    EXPECT_TRUE(ReadFile(launcher.errPath).ends_with("ABORTED: No tunnels were activated.\n"))
        << ReadFile(launcher.errPath);
}

// A --foreground process is the main process itself: READY=1 alone.
TEST_F(ServiceProcess, ForegroundRunReportsReadyItself) {
    ScriptedServer backend(EchoScript);
    int port = FreePort();
    NotifyReceiver manager(base.path() + "/notify");
    Daemon run = StartDaemon(BinaryPath(), {"--foreground", "--mono", "--config", config(port, backend.port())},
                             base.path(), options(manager.address()));
    EXPECT_EQ(manager.receive(), "READY=1");
    EXPECT_TRUE(serves(port));
    EXPECT_EQ(manager.receive(std::chrono::milliseconds(200)), std::nullopt);
}

}  // namespace
}  // namespace halvorine::test

/*
 * Follows the readiness signal from the launcher to the daemon and on to the service manager.
 * PassReadyPipe makes a pipe and announces its writing end in an environment variable,
 * TakeReadiness reads and clears the variables in the new process, ReportReady notifies the
 * manager and writes a byte, and AwaitReady lets the launcher go on once that byte arrives. The
 * environment belongs to the whole process, so a scoped guard sets it for a case and restores it
 * afterwards. AwaitReady can end its caller, so it runs in a forked child.
 */
#include "app/readiness.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

#include "support/fork_child.h"
#include "support/notify_receiver.h"
#include "support/run_binary.h"

namespace halvorine {
namespace {

// Sets (or removes) the two variables for one test and puts them back.
class ScopedReadinessEnvironment {
public:
    // Both old values are saved before either variable is changed. They are kept as strings, since
    // the pointer from getenv may not outlast a later setenv.
    ScopedReadinessEnvironment(std::optional<std::string> socket, std::optional<std::string> fd) {
        save("NOTIFY_SOCKET", socket_);
        save("HALVORINE_READY_FD", fd_);
        put("NOTIFY_SOCKET", socket);
        put("HALVORINE_READY_FD", fd);
    }
    ~ScopedReadinessEnvironment() {
        put("NOTIFY_SOCKET", socket_);
        put("HALVORINE_READY_FD", fd_);
    }

private:
    // An unset variable leaves the optional empty, which keeps it apart from one set to the empty
    // string; put() then removes the first and restores the second.
    static void save(const char* name, std::optional<std::string>& into) {
        if (const char* value = std::getenv(name)) into = value;
    }
    static void put(const char* name, const std::optional<std::string>& value) {
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    std::optional<std::string> socket_, fd_;
};

struct Pipe {
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
    // An end set to -1 is skipped. A test does that once something else has closed the descriptor,
    // or this would close whatever has since been given the same number.
    ~Pipe() {
        for (int fd : ends) if (fd >= 0) close(fd);
    }
    int ends[2] = {-1, -1};
};

TEST(TakeReadiness, WithoutNotifySocketTouchesNothing) {
    for (const char* socket : {static_cast<const char*>(nullptr), ""}) {
        Pipe pipe;
        ScopedReadinessEnvironment env(socket ? std::optional<std::string>(socket) : std::nullopt,
                                       std::to_string(pipe.ends[1]));
        Readiness readiness = TakeReadiness(true);
        EXPECT_EQ(readiness.notifySocket, "");
        EXPECT_EQ(readiness.readyFd, -1);
        // Without a notify socket even the descriptor variable is left in place, whereas the next
        // test expects both to be gone.
        EXPECT_EQ(std::getenv("HALVORINE_READY_FD"), std::to_string(pipe.ends[1]));
    }
}

// The daemon process takes the launcher's pipe; anything that is not an
// open pipe above the standard descriptors is not one, and a --foreground
// process takes none. Both variables are gone afterwards in every case.
TEST(TakeReadiness, TakesThePipeOnlyInTheDaemonProcessAndUnsetsBoth) {
    Pipe pipe;
    int file = open("/dev/null", O_RDONLY);
    const std::string fd = std::to_string(pipe.ends[1]);
    // An expected -1 means that no pipe is taken. The last value has twenty digits and fits no
    // 64-bit integer, so the number must be parsed with a range check.
    struct Case {
        std::optional<std::string> value;
        bool daemon;
        int expected;
    } cases[] = {
        {fd, true, pipe.ends[1]},
        {fd, false, -1},
        {std::nullopt, true, -1},
        {"", true, -1},
        {fd + "x", true, -1},
        {" " + fd, true, -1},
        {"-1", true, -1},
        {"2", true, -1},
        {std::to_string(file), true, -1},
        {"999999", true, -1},
        {"99999999999999999999", true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)") + (c.daemon ? " daemon" : " foreground"));
        ScopedReadinessEnvironment env("/run/systemd/notify", c.value);
        // Cleared before each case, so the flag checked below must have been set by TakeReadiness
        // and not be left over from an earlier case.
        fcntl(pipe.ends[1], F_SETFD, 0);
        Readiness readiness = TakeReadiness(c.daemon);
        EXPECT_EQ(readiness.notifySocket, "/run/systemd/notify");
        EXPECT_EQ(readiness.readyFd, c.expected);
        if (c.expected >= 0) {
            EXPECT_EQ(fcntl(c.expected, F_GETFD), FD_CLOEXEC);
        }
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        EXPECT_EQ(std::getenv("HALVORINE_READY_FD"), nullptr);
    }
    close(file);
}

TEST(ReportReady, DaemonNamesItsPidThenWritesOneByteAndClosesThePipe) {
    test::TempDir dir;
    test::NotifyReceiver manager(dir.path() + "/notify");
    Pipe pipe;
    ReportReady(Readiness{manager.address(), pipe.ends[1]}, true);
    pipe.ends[1] = -1;  // closed by ReportReady
    EXPECT_EQ(manager.receive(), "MAINPID=" + std::to_string(getpid()) + "\nREADY=1");
    char bytes[2];
    // Two bytes are asked for and one comes back, so exactly one was written. The second read
    // returns 0 only because the writing end is closed; with it open the read would block.
    EXPECT_EQ(read(pipe.ends[0], bytes, 2), 1);
    EXPECT_EQ(read(pipe.ends[0], bytes, 2), 0);

    ReportReady(Readiness{manager.address(), -1}, false);
    EXPECT_EQ(manager.receive(), "READY=1");
    // With neither a socket nor a pipe nothing is sent, even for a daemon. The short timeout keeps
    // this check for silence from hanging.
    ReportReady(Readiness{}, true);
    EXPECT_EQ(manager.receive(std::chrono::milliseconds(50)), std::nullopt);
}

TEST(PassReadyPipe, AppendsTheWritingEndOnlyUnderNotifySocket) {
    {
        ScopedReadinessEnvironment env(std::nullopt, std::nullopt);
        ProcAttr attr;
        attr.passed = {0};
        ReadyPipe pipe = PassReadyPipe(attr);
        EXPECT_EQ(pipe.reader, -1);
        EXPECT_EQ(attr.passed, std::vector<int>{0});
        EXPECT_EQ(std::getenv("HALVORINE_READY_FD"), nullptr);
    }
    ScopedReadinessEnvironment env("@notify", std::nullopt);
    ProcAttr attr;
    attr.passed = {0};
    ReadyPipe pipe = PassReadyPipe(attr);
    ASSERT_GE(pipe.reader, 0);
    EXPECT_EQ(attr.passed, (std::vector<int>{0, pipe.writer}));
    // The variable holds the descriptor's number in the child, not pipe.writer: entries of passed
    // follow the three standard descriptors, so the second one is 3 + 1 = 4.
    EXPECT_STREQ(std::getenv("HALVORINE_READY_FD"), "4");
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), std::string("@notify"));
    EXPECT_EQ(fcntl(pipe.reader, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(fcntl(pipe.writer, F_GETFD), FD_CLOEXEC);
    close(pipe.reader);
    close(pipe.writer);
}

// The launcher's wait, in a forked launcher whose own child plays the
// daemon process: ready, or ended first with a status the launcher takes.
TEST(AwaitReady, ReturnsOnTheByteOrEndsWithTheDaemonsStatus) {
    struct Case {
        const char* name;
        bool ready;
        int daemonStatus;  // -1: killed by a signal
        int launcherStatus;
    } cases[] = {
        {"ready", true, 0, 0},
        {"no tunnel listens", false, 4, 4},
        {"bad settings", false, 2, 2},
        {"ended with 0", false, 0, 0},
        {"killed", false, -1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedReadinessEnvironment env("@notify", std::nullopt);
        test::ForkResult launcher = test::RunForked([&](int) {
            ProcAttr attr;
            ReadyPipe pipe = PassReadyPipe(attr);
            pid_t daemon = fork();
            if (daemon == 0) {
                // The daemon needs just the writing end. The launcher holds a copy of that end
                // too, so the daemon's death alone does not bring end of file on the reader.
                close(pipe.reader);
                if (c.ready) {
                    char byte = 1;
                    (void)!write(pipe.writer, &byte, 1);
                    // Staying alive makes sure the launcher returns because of the byte and not
                    // because its child has ended.
                    pause();
                }
                // SIGKILL cannot be caught, so the _exit below is not reached with -1. The
                // launcher turns such a death into status 4.
                if (c.daemonStatus < 0) raise(SIGKILL);
                _exit(c.daemonStatus);
            }
            AwaitReady(pipe, daemon);
            // The paused daemon would otherwise outlive the launcher and the test.
            if (c.ready) kill(daemon, SIGKILL);
        });
        EXPECT_EQ(launcher.status, c.launcherStatus) << launcher.err;
    }
}

}  // namespace
}  // namespace halvorine

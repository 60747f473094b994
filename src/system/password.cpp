#include "system/password.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/console.h"
#include "base/secret.h"
#include "base/white_space.h"
#include "system/child_process.h"

namespace halvorine {

namespace {

// The line feed that closes every prompt, written on the way out whatever
// the way out is.
class LineFeedOnExit {
public:
    explicit LineFeedOnExit(int fd) : fd_(fd) {}
    ~LineFeedOnExit() { WriteAll(fd_, "\n"); }
    LineFeedOnExit(const LineFeedOnExit&) = delete;
    LineFeedOnExit& operator=(const LineFeedOnExit&) = delete;

private:
    int fd_;
};

void makeBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Set by the handler of HeldSignals; a handler can reach nothing else.
volatile sig_atomic_t caughtSignal = 0;

extern "C" void catchSignal(int signo) { caughtSignal = signo; }

// While the echo is off, the signals that end the process by default are
// held back, so that the echo is switched on again before one of them ends
// the process. They are blocked except while waiting for input, where a
// caught one ends the wait; on leaving, the caught one is delivered under
// its default action, which ends the process as it would have. A signal that
// the process ignores or handles itself is left to that.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (int signo : kSignals) sigaddset(&held, signo);
        pthread_sigmask(SIG_BLOCK, &held, &before_);
        struct sigaction catcher {};
        catcher.sa_handler = catchSignal;
        sigemptyset(&catcher.sa_mask);
        for (size_t i = 0; i < kSignals.size(); ++i) {
            sigaction(kSignals[i], nullptr, &saved_[i]);
            catching_[i] = saved_[i].sa_handler == SIG_DFL && sigaction(kSignals[i], &catcher, nullptr) == 0;
        }
    }
    ~HeldSignals() {
        for (size_t i = 0; i < kSignals.size(); ++i) {
            if (catching_[i]) sigaction(kSignals[i], &saved_[i], nullptr);
        }
        int signo = caughtSignal;
        caughtSignal = 0;
        // Pending until the mask is restored, then delivered.
        if (signo != 0) (void)raise(signo);
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

    // The mask to wait for input under: the one from before.
    const sigset_t* waitMask() const { return &before_; }
    bool caught() const { return caughtSignal != 0; }

private:
    static constexpr std::array<int, 4> kSignals{SIGINT, SIGTERM, SIGQUIT, SIGHUP};
    sigset_t before_{};
    std::array<struct sigaction, kSignals.size()> saved_{};
    std::array<bool, kSignals.size()> catching_{};
};

// Runs "/bin/stty <mode>" on our standard input, with nothing else: no
// environment, no other descriptor, and its output going nowhere. Its own
// exit status does not matter (stty fails on the null device, and the read
// goes on regardless), and neither do its complaints. It inherits the held
// signals blocked, so an interrupt cannot cut it short either.
Err stty(const char* mode) {
    SpawnActions actions;
    if (int rc = actions.initError(); rc != 0) return SystemError("fork/exec", "/bin/stty", rc);
    actions.open(1, "/dev/null", O_WRONLY);
    actions.dup(1, 2);
    actions.closeFrom(3);
    char name[] = "stty";
    std::string modeArg = mode;
    char* argv[] = {name, modeArg.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/stty", actions.get(), nullptr, argv, envp);
    if (rc != 0) return SystemError("fork/exec", "/bin/stty", rc);
    int status = 0;
    if (int waitErr = WaitForChild(pid, &status); waitErr != 0) return SystemError("wait", "/bin/stty", waitErr);
    return {};
}

struct Line {
    std::string text;
    Err err;
};

// One line from standard input, line feed included, through a buffer of this
// call's own: what came in behind the line feed is dropped with it. With
// held signals, each read waits for input first, and a caught signal ends
// the wait.
Line readLine(const HeldSignals* held = nullptr) {
    std::vector<char> buffer(4096);
    Line line;
    for (;;) {
        if (held) {
            pollfd input{0, POLLIN, 0};
            if (ppoll(&input, 1, nullptr, held->waitMask()) < 0) {
                if (errno == EINTR && !held->caught()) continue;
                line.err = SystemError("poll", "/dev/stdin", errno);
                break;
            }
        }
        ssize_t n = read(0, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            line.err = SystemError("read", "/dev/stdin", errno);
            break;
        }
        if (n == 0) {
            line.err = MakeError(std::string(kEndOfInput));
            break;
        }
        const char* end = static_cast<const char*>(std::memchr(buffer.data(), '\n', static_cast<size_t>(n)));
        line.text.append(buffer.data(), end ? static_cast<size_t>(end - buffer.data() + 1) : static_cast<size_t>(n));
        if (end) break;
    }
    WipeBytes(buffer.data(), buffer.size());
    return line;
}

PasswordResult trimmed(Line line, Err err) {
    PasswordResult result{std::string(TrimSpace(line.text)), std::move(err)};
    Wipe(line.text);
    return result;
}

}  // namespace

PasswordResult GetPassword(std::string_view prompt, int outFd) {
    // Let go after the closing line feed: an interrupt ends the process on
    // a finished line.
    std::optional<HeldSignals> held;
    if (!prompt.empty()) WriteAll(outFd, prompt);
    LineFeedOnExit lineFeed(outFd);

    struct stat status;
    if (fstat(0, &status) != 0) return {"", SystemError("fstat", "/dev/stdin", errno)};
    if (!S_ISCHR(status.st_mode)) {
        Line line = readLine();
        Err err = line.err;
        return trimmed(std::move(line), std::move(err));
    }

    for (int fd : {0, 1, 2}) makeBlocking(fd);
    held.emplace();
    if (Err err = stty("-echo")) return {"", std::move(err)};
    Line line = readLine(&*held);
    Err echoErr = stty("echo");
    Err err = line.err ? line.err : echoErr;
    return trimmed(std::move(line), std::move(err));
}

}  // namespace halvorine

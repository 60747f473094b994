#include "app/readiness.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/console.h"
#include "base/format.h"
#include "base/options.h"
#include "base/report.h"
#include "system/child_process.h"
#include "system/sd_notify.h"

namespace halvorine {

namespace {

constexpr const char* kReadyVariable = "HALVORINE_READY_FD";

// The pipe the launcher passed: a number that names an open pipe, above the
// standard descriptors. Anything else is no pipe of ours and is left alone.
int readyPipeOf(const char* value) {
    if (value == nullptr) return -1;
    std::string_view text(value);
    int fd = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    struct stat st{};
    if (ec != std::errc() || end != text.data() + text.size() || fd < 3 || ::fstat(fd, &st) != 0 ||
        !S_ISFIFO(st.st_mode)) {
        return -1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

}  // namespace

Readiness TakeReadiness(bool daemon) {
    Readiness readiness;
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return readiness;
    readiness.notifySocket = socket;
    if (daemon) readiness.readyFd = readyPipeOf(std::getenv(kReadyVariable));
    // Only one thread runs yet.
    ::unsetenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
    ::unsetenv(kReadyVariable);   // NOLINT(concurrency-mt-unsafe)
    return readiness;
}

void ReportReady(const Readiness& readiness, bool daemon) {
    if (readiness.notifySocket.empty()) return;
    std::string message = daemon ? Format("MAINPID=%d\nREADY=1", {static_cast<int>(::getpid())}) : "READY=1";
    if (Err err = SdNotify(readiness.notifySocket, message)) {
        Warn(options.Mono, "Failed to notify the service manager.", {}, err);
    }
    if (readiness.readyFd < 0) return;
    // A launcher that is gone (EPIPE, SIGPIPE being ignored) has nobody to
    // tell.
    const char ready = 1;
    ssize_t written;
    do written = ::write(readiness.readyFd, &ready, 1);
    while (written < 0 && errno == EINTR);
    ::close(readiness.readyFd);
}

ReadyPipe PassReadyPipe(ProcAttr& attr) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return {};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        Abort(ExitStatus::HostFailure, options.Mono, "Failed to start daemon process.", {},
              SystemError("pipe", "", errno));
    }
    // The launcher runs one thread.
    ::setenv(kReadyVariable, std::to_string(3 + attr.passed.size()).c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    attr.passed.push_back(ends[1]);
    return ReadyPipe{ends[0], ends[1]};
}

void AwaitReady(const ReadyPipe& pipe, pid_t daemon) {
    if (pipe.reader < 0) return;
    // The daemon process holds the only writing end once this one is
    // closed: end of file without the byte means that it ended before its
    // tunnels ran.
    ::close(pipe.writer);
    char byte = 0;
    ssize_t got;
    do got = ::read(pipe.reader, &byte, 1);
    while (got < 0 && errno == EINTR);
    ::close(pipe.reader);
    if (got == 1) return;
    int status = 0;
    if (WaitForChild(daemon, &status) != 0 || !WIFEXITED(status)) ExitNow(ExitStatus::HostFailure);
    ExitNow(static_cast<ExitStatus>(WEXITSTATUS(status)));
}

}  // namespace halvorine

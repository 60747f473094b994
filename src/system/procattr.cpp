#include "system/procattr.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "system/child_process.h"

extern char** environ;

namespace halvorine {

namespace {

// What the child tells the parent when it cannot become the program.
enum class Step : int { Terminal, Setgroups, Setgid, Setuid, Passed, Exec };

struct ChildFailure {
    Step step;
    int code;
};

// Every descriptor from first on is marked close-on-exec rather than closed,
// so the failure pipe stays usable until exec succeeds.
void closeOnExecFrom(int first) {
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit limit{};
    int top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                  ? static_cast<int>(limit.rlim_cur)
                  : 65536;
    for (int fd = first; fd < top; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// A process that is not its session's leader, as a forked child never is,
// gives up the controlling terminal for itself alone. /dev/tty leads to that
// terminal whichever descriptors are open on it; without one there is
// nothing to give up.
bool giveUpTerminal() {
    int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return true;
    bool done = ioctl(tty, TIOCNOTTY) == 0;
    int code = errno;
    close(tty);
    errno = code;  // the failure's own, for the report
    return done;
}

[[noreturn]] void failChild(int failFd, Step step) {
    ChildFailure failure{step, errno};
    while (write(failFd, &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    _exit(127);
}

// Puts the passed descriptors at 3, 4, ...: first all of them, and the
// failure pipe, above the numbers they go to, which any of them may hold.
// Returns the failure pipe's new number, or -1.
int placePassed(int failFd, const ProcAttr& attr) {
    int count = static_cast<int>(attr.passed.size());
    int moved[kMaxPassed];
    failFd = fcntl(failFd, F_DUPFD_CLOEXEC, 3 + count);
    if (failFd < 0) return -1;
    for (int i = 0; i < count; ++i) {
        moved[i] = fcntl(attr.passed[static_cast<std::size_t>(i)], F_DUPFD_CLOEXEC, 3 + count);
        if (moved[i] < 0) return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (dup2(moved[i], 3 + i) < 0) return -1;  // the copy is open across the exec
    }
    return failFd;
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void becomeProgram(int failFd, const char* program, char* const* argv, const ProcAttr& attr) {
    if (!attr.passed.empty()) {
        int moved = placePassed(failFd, attr);
        if (moved < 0) failChild(failFd, Step::Passed);
        failFd = moved;
    }
    if (attr.noTerminal && !giveUpTerminal()) failChild(failFd, Step::Terminal);
    gid_t gid = attr.gid;
    if (attr.onlyGroup && setgroups(1, &gid) != 0) failChild(failFd, Step::Setgroups);
    if (setgid(attr.gid) != 0) failChild(failFd, Step::Setgid);
    if (setuid(attr.uid) != 0) failChild(failFd, Step::Setuid);
    closeOnExecFrom(3 + static_cast<int>(attr.passed.size()));
    execve(program, argv, environ);
    failChild(failFd, Step::Exec);
}

Error childError(const ChildFailure& failure, const std::string& program) {
    switch (failure.step) {
        case Step::Terminal: return SystemError("ioctl", "/dev/tty", failure.code);
        case Step::Setgroups: return SystemError("setgroups", "", failure.code);
        case Step::Setgid: return SystemError("setgid", "", failure.code);
        case Step::Setuid: return SystemError("setuid", "", failure.code);
        case Step::Passed: return SystemError("dup2", "", failure.code);
        case Step::Exec: break;
    }
    return SystemError("fork/exec", program, failure.code);
}

}  // namespace

Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& argv,
                           const ProcAttr& attr) {
    if (attr.passed.size() > kMaxPassed) return SystemError("dup2", "", EMFILE);
    // Built before the fork: the child must not allocate.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int failPipe[2];
    if (pipe2(failPipe, O_CLOEXEC) != 0) return SystemError("pipe", "", errno);
    pid_t pid = fork();
    if (pid < 0) {
        int code = errno;
        close(failPipe[0]);
        close(failPipe[1]);
        return SystemError("fork/exec", program, code);
    }
    if (pid == 0) {
        close(failPipe[0]);
        becomeProgram(failPipe[1], program.c_str(), args.data(), attr);
    }
    close(failPipe[1]);

    // End of file without a word: exec closed the pipe, the program runs.
    ChildFailure failure{};
    ssize_t got;
    while ((got = read(failPipe[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(failPipe[0]);
    if (got == 0) return pid;
    if (got < 0) return SystemError("read", "", errno);
    // The child has ended or is about to; reap it so that no zombie stays. Its
    // report is smaller than a pipe's atomic write, so it arrives whole.
    (void)WaitForChild(pid, nullptr);
    return childError(failure, program);
}

void ForbidTracing() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace halvorine

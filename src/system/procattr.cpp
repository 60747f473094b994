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
enum class Step : int { Terminal, Setgroups, Setgid, Setuid, Exec };

struct ChildFailure {
    Step step;
    int code;
};

// Every descriptor above 2 is marked close-on-exec rather than closed, so the
// failure pipe stays usable until exec succeeds.
void closeOnExecAbove2() {
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit limit{};
    int top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                  ? static_cast<int>(limit.rlim_cur)
                  : 65536;
    for (int fd = 3; fd < top; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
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

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void becomeProgram(int failFd, const char* program, char* const* argv, const ProcAttr& attr) {
    if (attr.noTerminal && !giveUpTerminal()) failChild(failFd, Step::Terminal);
    gid_t gid = attr.gid;
    if (attr.onlyGroup && setgroups(1, &gid) != 0) failChild(failFd, Step::Setgroups);
    if (setgid(attr.gid) != 0) failChild(failFd, Step::Setgid);
    if (setuid(attr.uid) != 0) failChild(failFd, Step::Setuid);
    closeOnExecAbove2();
    execve(program, argv, environ);
    failChild(failFd, Step::Exec);
}

Error childError(const ChildFailure& failure, const std::string& program) {
    switch (failure.step) {
        case Step::Terminal: return SystemError("ioctl", "/dev/tty", failure.code);
        case Step::Setgroups: return SystemError("setgroups", "", failure.code);
        case Step::Setgid: return SystemError("setgid", "", failure.code);
        case Step::Setuid: return SystemError("setuid", "", failure.code);
        case Step::Exec: break;
    }
    return SystemError("fork/exec", program, failure.code);
}

}  // namespace

Result<pid_t> StartProcess(const std::string& program, const std::vector<std::string>& argv,
                           const ProcAttr& attr) {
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

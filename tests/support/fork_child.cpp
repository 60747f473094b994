/*
 * Forks a child through ForkChild, runs fn in it and gathers what it leaves on three pipes:
 * output, errors and report. The parent writes the whole input first, then polls the three read
 * ends until they all close or the deadline passes, and reaps the child last.
 */
#include "support/fork_child.h"

#include "support/run_binary.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace halvorine::test {

ForkResult RunForked(const std::function<void(int reportFd)>& fn, const ForkOptions& options) {
    int in[2], out[2], err[2], report[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(report, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = ForkChild({options.nullInput ? -1 : in[0], out[1], err[1]}, "", [&] {
        // Without exec, close-on-exec closes nothing: the child must drop the
        // ends it does not use, or its standard input never ends.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0]}) close(fd);
        fn(report[1]);
        return 0;
    });
    // The parent's copies of the child's ends must go: while it still held a write end, the
    // matching read end would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    close(report[1]);
    // A child that ends without reading its input then makes the write fail instead of killing the
    // test program. The setting stays for the whole process.
    signal(SIGPIPE, SIG_IGN);
    // The input fits the pipe in every test; write it at once and close.
    if (!WriteAll(in[1], options.input)) {
        throw std::runtime_error("write to child failed");
    }
    close(in[1]);

    ForkResult result;
    int fds[3] = {out[0], err[0], report[0]};
    std::string* sinks[3] = {&result.out, &result.err, &result.report};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    int open = 3;
    while (open > 0) {
        pollfd p[3];
        for (int i = 0; i < 3; ++i) p[i] = {fds[i], POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(p, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 3; ++i) {
            // Any event counts, not just POLLIN, since a closed pipe may report POLLHUP alone; the
            // read then returns 0.
            if (fds[i] < 0 || !p[i].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[i], buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i]);
                // poll skips negative descriptors, so a finished pipe stays in its slot without
                // waking the loop.
                fds[i] = -1;
                --open;
            }
        }
    }
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
    int status = WaitForChild(pid);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace halvorine::test

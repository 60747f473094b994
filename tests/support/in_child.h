// Runs a piece of a test in a forked child, for steps that change the
// process's identity or limits, and brings back the text it produced.
#pragma once

#include <cerrno>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace halvorine::test {

// fn runs in the child and returns a text; the child then ends at once with
// _exit, so nothing of the test framework runs there twice.
template <class Fn>
std::string InChild(Fn fn) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        close(fds[0]);
        std::string text = fn();
        for (size_t done = 0; done < text.size();) {
            ssize_t wrote = write(fds[1], text.data() + done, text.size() - done);
            if (wrote <= 0) break;
            done += static_cast<size_t>(wrote);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return out;
}

}  // namespace halvorine::test

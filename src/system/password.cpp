#include "system/password.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/console.h"
#include "base/white_space.h"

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

void wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void makeBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Runs "/bin/stty <mode>" on our three standard descriptors, with nothing
// else: no environment, no other descriptor. Its own exit status does not
// matter (stty fails on the null device, and the read goes on regardless).
Err stty(const char* mode) {
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return SystemError("fork/exec", "/bin/stty", rc);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char name[] = "stty";
    std::string modeArg = mode;
    char* argv[] = {name, modeArg.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, "/bin/stty", &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return SystemError("fork/exec", "/bin/stty", rc);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return SystemError("wait", "/bin/stty", errno);
    }
    return {};
}

struct Line {
    std::string text;
    Err err;
};

// One line from standard input, line feed included, through a buffer of this
// call's own: what came in behind the line feed is dropped with it.
Line readLine() {
    std::vector<char> buffer(4096);
    Line line;
    for (;;) {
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
    explicit_bzero(buffer.data(), buffer.size());
    return line;
}

PasswordResult trimmed(Line line, Err err) {
    PasswordResult result{std::string(TrimSpace(line.text)), std::move(err)};
    wipe(line.text);
    return result;
}

}  // namespace

PasswordResult GetPassword(std::string_view prompt, int outFd) {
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
    if (Err err = stty("-echo")) return {"", std::move(err)};
    Line line = readLine();
    Err echoErr = stty("echo");
    Err err = line.err ? line.err : echoErr;
    return trimmed(std::move(line), std::move(err));
}

}  // namespace halvorine

/*
 * Runs a child on a pseudo-terminal and gathers what it prints. Fork and Spawn open the terminal,
 * give the slave end to the child as its standard descriptors and keep only the master. Output
 * comes in through readSome, which appends it to output_; the waiting methods are loops round it,
 * so a child is not left stuck on a full terminal while the test waits. reaped_ tells the
 * destructor that wait() has already collected the child.
 */
#include "support/pty.h"

#include <cerrno>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace halvorine::test {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

namespace {

// A new pseudo-terminal: its master and its slave end, both close-on-exec.
std::pair<int, int> openTerminal() {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    return {master, slave};
}

}  // namespace

PtyChild PtyChild::Fork(const std::function<int()>& fn) {
    auto [master, slave] = openTerminal();
    // The child runs fn without an exec, so close-on-exec does not help it and both original
    // descriptors are closed by hand. The slave lives on as 0, 1 and 2.
    pid_t pid = ForkChild({slave, slave, slave, -1, true}, "", [&, master = master, slave = slave] {
        close(master);
        close(slave);
        return fn();
    });
    // While the parent held a slave descriptor, the master would not report the end of the
    // terminal after the child is gone.
    close(slave);
    return PtyChild(pid, master);
}

PtyChild PtyChild::Spawn(const std::string& program, const std::vector<std::string>& args,
                         const RunOptions& options) {
    auto [master, slave] = openTerminal();
    pid_t pid = StartProgram(program, args, options, {slave, slave, slave, -1, true});
    close(slave);
    return PtyChild(pid, master);
}

PtyChild::PtyChild(PtyChild&& other) noexcept
    : pid_(other.pid_), master_(other.master_), closed_(other.closed_), reaped_(other.reaped_),
      signal_(other.signal_), output_(std::move(other.output_)) {
    // With both set to -1, the destructor of the moved-from object neither kills the child nor
    // closes the master.
    other.pid_ = -1;
    other.master_ = -1;
}

PtyChild::~PtyChild() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        WaitForChild(pid_);
    }
    if (master_ >= 0) close(master_);
}

// True means "go on", not "got data": a time-out and an interrupted call return true as well, so a
// caller has to check its own deadline.
bool PtyChild::readSome(std::chrono::milliseconds timeout) {
    if (closed_) return false;
    pollfd p{master_, POLLIN, 0};
    // poll takes a negative time-out as "wait for ever", and the time left can drop below zero
    // between a caller's check and this call.
    int r = poll(&p, 1, static_cast<int>(std::max<int64_t>(timeout.count(), 0)));
    if (r <= 0) return r == 0 || errno == EINTR;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) {
        output_.append(buf, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR) return true;
    closed_ = true;  // EIO: every descriptor of the terminal's other end is closed
    return false;
}

bool PtyChild::waitFor(std::string_view text, size_t from, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Searches the gathered output and not the last read, so text that arrives in two pieces is
    // still found.
    while (output_.find(text, from) == std::string::npos) {
        if (leftUntil(deadline).count() <= 0 || !readSome(leftUntil(deadline))) return false;
    }
    return true;
}

bool PtyChild::echoOn() const {
    termios t{};
    // On Linux the master reports the settings that the child changes through the slave.
    if (tcgetattr(master_, &t) != 0) return false;
    return (t.c_lflag & ECHO) != 0;
}

bool PtyChild::waitForEcho(bool on, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (echoOn() != on) {
        if (leftUntil(deadline).count() <= 0) return false;
        readSome(std::chrono::milliseconds(10));
    }
    return true;
}

void PtyChild::write(std::string_view text) {
    if (!WriteAll(master_, text)) throw std::runtime_error("write to the pseudo-terminal failed");
}

int PtyChild::wait(std::chrono::seconds timeout) {
    // Reading between the looks at the child lets one that prints a lot finish. Once the terminal
    // is closed readSome returns at once, and the sleep keeps the loop from spinning.
    std::optional<int> ended = WaitForChild(pid_, Clock::now() + timeout, [this] {
        if (!readSome(std::chrono::milliseconds(20))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    reaped_ = true;
    if (!ended) {
        kill(pid_, SIGKILL);
        WaitForChild(pid_);
        return -1;
    }
    int status = *ended;
    signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // Collects what the child wrote just before its end. readSome also returns true when nothing
    // came, so it is the empty poll that ends the loop, even if a grandchild still holds the
    // terminal open.
    while (readSome(std::chrono::milliseconds(0)) && !closed_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace halvorine::test

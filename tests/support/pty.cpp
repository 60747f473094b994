#include "support/pty.h"

#include <cerrno>
#include <csignal>
#include <map>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace halvorine::test {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds leftUntil(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

}  // namespace

PtyChild PtyChild::Fork(const std::function<int()>& fn) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) _exit(fn());
    return PtyChild(pid, master);
}

PtyChild PtyChild::Spawn(const std::string& program, const std::vector<std::string>& args,
                         const RunOptions& options) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (size_t eq = entry.find('='); eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> envStore, argvStore{options.argv0.empty() ? program : options.argv0};
    for (const auto& [name, value] : vars) envStore.push_back(name + "=" + value);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argvStore) argv.push_back(a.data());
    for (auto& e : envStore) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    return Fork([&] {
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) return 127;
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        return 127;
    });
}

PtyChild::PtyChild(PtyChild&& other) noexcept
    : pid_(other.pid_), master_(other.master_), closed_(other.closed_), reaped_(other.reaped_),
      signal_(other.signal_), output_(std::move(other.output_)) {
    other.pid_ = -1;
    other.master_ = -1;
}

PtyChild::~PtyChild() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (master_ >= 0) close(master_);
}

bool PtyChild::readSome(std::chrono::milliseconds timeout) {
    if (closed_) return false;
    pollfd p{master_, POLLIN, 0};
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
    while (output_.find(text, from) == std::string::npos) {
        if (leftUntil(deadline).count() <= 0 || !readSome(leftUntil(deadline))) return false;
    }
    return true;
}

bool PtyChild::echoOn() const {
    termios t{};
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
    while (!text.empty()) {
        ssize_t n = ::write(master_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to the pseudo-terminal failed");
        text.remove_prefix(static_cast<size_t>(n));
    }
}

int PtyChild::wait(std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (leftUntil(deadline).count() <= 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            reaped_ = true;
            return -1;
        }
        if (!readSome(std::chrono::milliseconds(20))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    while (readSome(std::chrono::milliseconds(0)) && !closed_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace halvorine::test

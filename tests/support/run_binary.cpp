/*
 * Starts child processes, feeds them input, gathers their output and ends them at a deadline.
 * ForkChild is the base: it sets up the child's descriptors, terminal, group and directory and
 * then runs a body there. StartProgram passes it an execve as that body, Run adds pipes and a poll
 * loop, and RunScriptInSession uses Run for a shell script and then kills what is left of the
 * script's process group. Whatever the child needs is prepared before the fork.
 */
#include "support/run_binary.h"

#include "support/find_program.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace halvorine::test {

std::string BinaryPath() { return HALVORINE_BIN; }
std::string CtlBinaryPath() { return HALVORINE_CTL_BIN; }

// Starts from the test's own environment and applies options.env over it: a value replaces or adds
// a variable, an entry without one removes it. Only the first '=' splits, so "A=b=c" is A with the
// value "b=c".
std::vector<std::string> BuildEnvironment(const RunOptions& options) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : options.env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

pid_t ForkChild(const ChildIo& io, const std::string& cwd, const std::function<int()>& body) {
    // Opened before the fork, as the child may not allocate: it is a copy of
    // a process with threads.
    int nullIn = open("/dev/null", O_RDONLY | O_CLOEXEC), nullOut = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nullIn < 0 || nullOut < 0) throw std::runtime_error("cannot open /dev/null");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // dup2 clears close-on-exec on the new descriptor, so 0 to 3 survive an execve while the
        // originals opened with that flag do not. A negative field means /dev/null, or for extra
        // that nothing is put on 3.
        dup2(io.in >= 0 ? io.in : nullIn, 0);
        dup2(io.out >= 0 ? io.out : nullOut, 1);
        dup2(io.err >= 0 ? io.err : nullOut, 2);
        if (io.extra >= 0) dup2(io.extra, 3);
        for (int null : {nullIn, nullOut}) {
            // Numbers up to 2 are the child's standard descriptors by now, and 3 holds io.extra if
            // one was given; closing those would take them from the child.
            if (null > 2 && !(null == 3 && io.extra >= 0)) close(null);
        }
        // setsid comes first because only a session leader can take a controlling terminal, and
        // descriptor 0 must already be that terminal.
        if (io.terminal && (setsid() < 0 || ioctl(0, TIOCSCTTY, 0) != 0)) _exit(127);
        if (io.ownGroup && setpgid(0, 0) != 0) _exit(127);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        // The signal mask is inherited through fork and execve, so a signal blocked in the calling
        // thread would stay blocked in the child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // _exit rather than exit, so that the child does not run the parent's exit handlers or
        // flush its copy of the parent's buffered output.
        _exit(body());
    }
    // Set from both sides, so that the group exists before either goes on.
    if (io.ownGroup) setpgid(pid, pid);
    close(nullIn);
    close(nullOut);
    return pid;
}

bool WriteAll(int fd, std::string_view data) {
    // write may take only part of the data; the rest is offered again until nothing is left.
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its relatives.
int WaitForChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Looks at the child before the clock, so even a deadline already past gets one look. Nothing
// returned means the child has not been collected, and the caller still has to kill it and wait.
// between takes the place of the pause, so it should wait a little itself.
std::optional<int> WaitForChild(pid_t pid, std::chrono::steady_clock::time_point deadline,
                                const std::function<void()>& between) {
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        if (between) between();
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

pid_t StartProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
                   const ChildIo& io) {
    std::string path = program.find('/') == std::string::npos ? FindProgram(program) : program;
    std::vector<std::string> argvStore;
    argvStore.push_back(options.argv0.empty() ? program : options.argv0);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argvStore's strings, so they are taken only once it is complete: a
    // later push_back could move them.
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = BuildEnvironment(options);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    return ForkChild(io, options.cwd, [&] {
        execve(path.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; the child then ends with status 127, as a shell reports
        // a command it cannot find.
        return 127;
    });
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
    int inPipe[2], outPipe[2], errPipe[2];
    // Without close-on-exec the child would keep the write end of its own input and never see that
    // input end.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = StartProgram(program, args, options, {inPipe[0], outPipe[1], errPipe[1]});
    // The child's ends must be closed here, or the reads below would never report the end of the
    // output.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);

    RunResult result;
    size_t written = 0;
    int inFd = inPipe[1];
    if (options.input.empty()) {
        // Closed at once, so that a child which reads its input finds the end of it.
        close(inFd);
        inFd = -1;
    } else {
        // POLLOUT promises only some room. A blocking write of a long input could stall here while
        // the child is itself stuck on output nobody reads.
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    // A child may end without reading its input; the write then fails with EPIPE instead of
    // killing the test process. The setting holds for the whole process and stays after Run.
    signal(SIGPIPE, SIG_IGN);
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    int outFd = outPipe[0], errFd = errPipe[0];
    // Ends when both outputs are closed, not when the child exits: a background process that
    // inherited them keeps the loop going until the deadline.
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        int r = poll(fds, n, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inFd) {
                ssize_t w = write(inFd, options.input.data() + written, options.input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                if (w < 0 || written == options.input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buf[65536];
            // A hang-up leads here as well: read first hands out what is still in the pipe and
            // then returns 0, which closes this side.
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            std::string& sink = fds[i].fd == outFd ? result.out : result.err;
            if (got > 0) {
                sink.append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    if (inFd >= 0) close(inFd);
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
    // Collects the child in either case, so none is left as a zombie. After a time-out it has
    // already been sent SIGKILL.
    int status = WaitForChild(pid);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/halvorine-test-XXXXXX";
    // mkdtemp replaces the X characters in pattern itself, which then holds the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error code keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / name;
    // Lets name contain directories: "a/b.conf" makes a first.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

// A file that cannot be opened reads as empty, which RunScriptInSession relies on when the script
// never wrote its group.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

RunResult RunScriptInSession(const std::string& shell, const std::string& script, const std::string& dir,
                             std::chrono::seconds timeout) {
    std::string pgidFile = dir + "/pgid";
    // Under setsid the shell leads its own group, so $$ is the group's number too. At exit the
    // trap saves the status, ignores TERM for itself, sends TERM to the whole group and leaves
    // with the saved status.
    std::string session = "set -e\necho $$ > '" + pgidFile +
                          "'\n"
                          "trap 'status=$?; trap \"\" TERM; kill 0 2>/dev/null; exit $status' EXIT\n" +
                          script;
    std::string binDir = BinaryPath().substr(0, BinaryPath().rfind('/'));
    const char* path = std::getenv("PATH");
    RunOptions options;
    // The directory of the built program goes first, so a script that calls it by name gets this
    // build.
    options.env = {{"PATH", binDir + ":" + (path ? path : "/usr/bin:/bin")}, {"TMPDIR", dir}, {"HOME", dir}};
    options.cwd = dir;
    options.timeout = timeout;
    RunResult r = Run(FindProgram("setsid"), {shell, "-c", session}, options);
    std::string pgid = ReadFile(pgidFile);
    pid_t group = pgid.empty() ? 0 : std::stoi(pgid);
    // Catches processes that ignored TERM, or all of the group when a time-out killed the shell
    // before its trap ran. The tests matter: kill(-1) would reach every process it may signal, and
    // kill(0) the test's own group.
    if (group > 1 && group != getpgrp()) kill(-group, SIGKILL);
    return r;
}

}  // namespace halvorine::test

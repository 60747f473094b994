/*
 * Starts programs with their output in files, finds the daemon a launcher leaves behind, and ends
 * and reaps it. The test process becomes the reaper of orphans before a program starts, so a
 * daemon whose launcher has ended turns into its child and can be waited for like one started
 * directly. Waiting is done by polling every 10 ms against a steady-clock deadline, with one
 * helper translating waitpid results. What a running process looks like is read from /proc, which
 * has to happen before it is reaped.
 */
#include "e2e/daemon_harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvorine::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The files are opened for appending and not truncated, so a second run in the same directory adds
// to the earlier output. An extra descriptor of -1 means that there is none.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const std::string& outPath,
            const std::string& errPath, const RunOptions& options, const std::string& extraFile = "") {
    // Must precede the start: a daemon orphaned before this call would go to another reaper and
    // could not be waited for.
    AdoptOrphans();
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int extra = extraFile.empty() ? -1 : open(extraFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || out < 0 || err < 0 || (!extraFile.empty() && extra < 0)) {
        throw std::runtime_error("cannot open the output files");
    }
    pid_t pid = StartProgram(program, args, options, {in, out, err, extra});
    // The started program has its own copies, so the test's are no longer needed.
    close(in);
    close(out);
    close(err);
    if (extra >= 0) close(extra);
    return pid;
}

// Gives the exit status (0 to 255), -1 for a child killed by a signal or a failed waitpid, and -2
// for one still running, which only WNOHANG can yield.
int waitStatus(pid_t pid, int options) {
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, options)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return got == 0 ? -2 : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void AdoptOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

Detached RunDetached(const std::string& program, const std::vector<std::string>& args,
                     const std::string& outputDir, const RunOptions& options, const std::string& extraFile) {
    Detached result{-1, outputDir + "/launcher.out", outputDir + "/launcher.err"};
    pid_t pid = spawn(program, args, result.outPath, result.errPath, options, extraFile);
    // A launcher that waits for its daemon process (under NOTIFY_SOCKET)
    // waits no longer than the options allow.
    for (auto until = std::chrono::steady_clock::now() + options.timeout; std::chrono::steady_clock::now() < until;) {
        result.status = waitStatus(pid, WNOHANG);
        if (result.status != -2) return result;
        std::this_thread::sleep_for(10ms);
    }
    // Only the launcher is killed, not what it started. The blocking wait then reaps it, so that
    // WaitForAnyChild cannot pick it up later.
    kill(pid, SIGKILL);
    waitStatus(pid, 0);
    result.status = -1;
    return result;
}

namespace {

// The paths of the Unix sockets that process pid holds under the launcher's
// directory of control sockets: a daemon cannot remove its own, which only
// root may, so the test that ends it does.
std::vector<std::string> controlSocketsOf(pid_t pid) {
    std::vector<std::string> inodes;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        // The link reads like socket:[12345], 14 characters: skipping 8 and taking 14 - 9 = 5
        // leaves the inode 12345.
        if (!ec && target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> paths;
    std::ifstream table("/proc/net/unix");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        // Sockets without a name have no path column, so the last extraction fails and they are
        // skipped.
        if (!(fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path)) continue;
        if (path.rfind("/run/halvorine/", 0) == 0 && std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
            paths.push_back(path);
        }
    }
    return paths;
}

}  // namespace

Daemon::~Daemon() {
    if (pid_ <= 0) return;
    // Collected before the signal, because the descriptors under /proc are gone once the process
    // has ended.
    std::vector<std::string> sockets = controlSocketsOf(pid_);
    kill(pid_, SIGTERM);
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; !ended && std::chrono::steady_clock::now() < until;) {
        // Any result but -2 ends the loop, a failed wait included, so SIGKILL is kept for a
        // process still running after 10 seconds.
        ended = waitStatus(pid_, WNOHANG) != -2;
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    if (!ended) {
        kill(pid_, SIGKILL);
        waitStatus(pid_, 0);
    }
    for (const std::string& path : sockets) ::unlink(path.c_str());
}

int Daemon::wait(std::chrono::seconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        int status = waitStatus(pid_, WNOHANG);
        if (status != -2) {
            // The pid is reaped and may be reused, so the destructor must not signal it. On a
            // time-out pid_ stays set and the destructor still stops the daemon.
            pid_ = 0;
            return status;
        }
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

Daemon AdoptedDaemon(std::chrono::seconds timeout) {
    std::string parent = std::to_string(getpid());
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            pid_t pid = std::stoi(name);
            // While the launcher lives, the daemon is its child and not the test's, so this
            // matches only after the launcher has ended.
            if (StatusField(pid, "PPid") != parent) continue;
            std::vector<std::string> argv = CommandLine(pid);
            // The first argument tells the daemon process from other children of the test.
            if (argv.size() > 1 && argv[1] == "--daemon") return Daemon(pid);
        }
        std::this_thread::sleep_for(10ms);
    }
    return Daemon();
}

int WaitForAnyChild(std::chrono::seconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        // Reaps whichever child ends first, even one that a Daemon object holds. With no children
        // at all waitpid fails, and the result is -1 at once.
        int status = waitStatus(-1, WNOHANG);
        if (status != -2) return status;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

Daemon StartDaemon(const std::string& program, const std::vector<std::string>& args,
                   const std::string& outputDir, const RunOptions& options) {
    return Daemon(spawn(program, args, outputDir + "/daemon.out", outputDir + "/daemon.err", options));
}

bool WaitForText(const std::string& path, const std::string& text, std::chrono::seconds timeout) {
    for (auto until = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < until;) {
        // The whole file is read again each time, so text that arrives in several writes is still
        // found.
        if (ReadFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::vector<std::string> CommandLine(pid_t pid) {
    std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> argv;
    // Arguments end in NUL bytes: x, NUL, NUL, y, NUL gives x, an empty argument and y. A last one
    // without its NUL is taken up to the end.
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        argv.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

std::string StatusField(pid_t pid, const std::string& key) {
    // The added newline lets the first line match like the others, and searching from a newline
    // keeps Pid from matching inside PPid.
    std::string status = "\n" + ReadFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\n" + key + ":\t");
    if (at == std::string::npos) return "";
    // The 3 covers the newline, colon and tab around the key. Tabs inside the value stay, so Uid
    // gives its four numbers separated by tabs.
    size_t begin = at + key.size() + 3;
    std::string value = status.substr(begin, status.find('\n', begin) - begin);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
}

std::string RunnableCopy(const std::string& dir) {
    std::string path = dir + "/halvorine";
    fs::copy_file(BinaryPath(), path, fs::copy_options::overwrite_existing);
    // The mode is set outright, whatever the mode of the built binary.
    fs::permissions(path, fs::perms(0755));
    return path;
}

// Gives bare names, not paths, in no particular order; a directory that cannot be opened throws.
std::vector<std::string> FilesWithPrefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
}

}  // namespace halvorine::test

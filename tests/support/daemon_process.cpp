#include "support/daemon_process.h"

#include <cerrno>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace halvorine::test {

DaemonProcess::DaemonProcess(const std::vector<std::string>& args, const RunOptions& options,
                             const std::vector<std::string>& launcher) {
    int out = open((dir_.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((dir_.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) throw std::runtime_error("cannot open the output files");
    RunOptions run = options;
    if (run.argv0.empty()) run.argv0 = BinaryPath();
    std::vector<std::string> argv = args;
    std::string program = BinaryPath();
    if (!launcher.empty()) {
        // The launcher runs the binary: argument 0 goes to the binary, after
        // the launcher's own arguments.
        program = launcher[0];
        // With launcher {prlimit, --nofile=64} and args {-c, f}, argv ends up as --nofile=64,
        // argv0, -c, f.
        argv.insert(argv.begin(), run.argv0);
        argv.insert(argv.begin(), launcher.begin() + 1, launcher.end());
        run.argv0 = "";
    }
    pid_ = StartProgram(program, argv, run, {-1, out, err});
    close(out);
    close(err);
}

DaemonProcess::~DaemonProcess() {
    if (!reaped_) {
        kill(pid_, SIGKILL);
        wait(std::chrono::seconds(30));
    }
}

std::string DaemonProcess::out() const { return ReadFile(dir_.path() + "/out"); }
std::string DaemonProcess::err() const { return ReadFile(dir_.path() + "/err"); }

int DaemonProcess::countInErr(const std::string& text) const {
    std::string all = err();
    int count = 0;
    // The search resumes behind the whole match, so overlapping matches are not counted: "aa"
    // occurs once in "aaa".
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

bool DaemonProcess::running() {
    if (reaped_) return false;
    std::optional<int> status = WaitForChild(pid_, std::chrono::steady_clock::now());
    if (!status) return true;
    reaped_ = true;
    status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return false;
}

bool DaemonProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (err().find(text) != std::string::npos) return true;
        // The file is read once more here, since the process may have written the text between the
        // read above and its end.
        if (!running() || std::chrono::steady_clock::now() > end) return err().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void DaemonProcess::signal(int sig) const {
    if (!reaped_) kill(pid_, sig);
}

int DaemonProcess::wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > end) {
            // The loop goes on after the kill until running() has reaped the child; the new
            // deadline keeps the kill from being repeated every 5 ms.
            kill(pid_, SIGKILL);
            end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

}  // namespace halvorine::test

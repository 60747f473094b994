#include "support/daemon_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace halvorine::test {
namespace {

std::vector<std::string> environmentWith(const RunOptions& options) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (options.env.count(name) == 0) out.push_back(entry);
    }
    for (const auto& [name, value] : options.env) {
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

}  // namespace

DaemonProcess::DaemonProcess(const std::vector<std::string>& args, const RunOptions& options,
                             const std::vector<std::string>& launcher) {
    std::string outPath = dir_.path() + "/out", errPath = dir_.path() + "/err";
    std::vector<std::string> argvStore = launcher;
    argvStore.push_back(options.argv0.empty() ? BinaryPath() : options.argv0);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = environmentWith(options);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(launcher.empty() ? BinaryPath().c_str() : launcher[0].c_str(), argv.data(), envp.data());
        _exit(127);
    }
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
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
    return count;
}

bool DaemonProcess::running() {
    if (reaped_) return false;
    int status = 0;
    pid_t got = waitpid(pid_, &status, WNOHANG);
    if (got != pid_) return true;
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

bool DaemonProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (err().find(text) != std::string::npos) return true;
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
            kill(pid_, SIGKILL);
            end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

}  // namespace halvorine::test

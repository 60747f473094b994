// The real halvorine binary running in the background while a test talks to
// its tunnels: started, watched on its standard error, signalled, and reaped.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/run_binary.h"

namespace halvorine::test {

class DaemonProcess {
public:
    // Starts the binary with args; standard input is empty, standard output
    // and error go to files read back by out() and err(). A launcher (such as
    // prlimit and its arguments) may come before the binary.
    explicit DaemonProcess(const std::vector<std::string>& args, const RunOptions& options = {},
                           const std::vector<std::string>& launcher = {});
    // Kills the process if it still runs.
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // True once standard error holds text; false when the process ended or
    // the time ran out first.
    bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool waitStarted() { return waitForErr("Start successfully."); }
    // How often text occurs on standard error so far.
    int countInErr(const std::string& text) const;

    void signal(int sig) const;
    // Waits for the end (killing the process after timeout): exit status, or
    // -1 when a signal ended it.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool running();

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

}  // namespace halvorine::test

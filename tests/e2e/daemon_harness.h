// Running a launcher whose daemon process outlives it: the launcher's output
// goes to files (a pipe would stay open as long as the daemon runs), and the
// test process adopts the orphaned daemon so that it can stop and reap it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/loopback.h"
#include "support/run_binary.h"

namespace halvorine::test {

struct Detached {
    int status = -1;          // the launcher's exit status, -1 when killed
    std::string outPath;      // standard output of the launcher and its daemon
    std::string errPath;      // standard error of both
};

// Makes the orphans of this test's children its own children, so that a
// daemon left by a launcher can be stopped and reaped.
void AdoptOrphans();

// Runs program to its end without waiting for what it leaves running; one
// that has not ended within options.timeout is killed (status -1). Output
// files are placed in outputDir. A non-empty extraFile is opened as
// descriptor 3 of the program, as a careless parent might leave one open.
Detached RunDetached(const std::string& program, const std::vector<std::string>& args,
                     const std::string& outputDir, const RunOptions& options = {},
                     const std::string& extraFile = "");

// A halvorine daemon process; stopped with SIGTERM (SIGKILL when it does
// not end) and reaped when the object goes.
class Daemon {
public:
    explicit Daemon(pid_t pid = 0) : pid_(pid) {}
    ~Daemon();
    Daemon(Daemon&& other) noexcept : pid_(other.pid_) { other.pid_ = 0; }
    Daemon& operator=(Daemon&&) = delete;

    pid_t pid() const { return pid_; }
    explicit operator bool() const { return pid_ > 0; }
    // Waits for the daemon to end on its own; the exit status, or -1.
    int wait(std::chrono::seconds timeout = std::chrono::seconds(30));

private:
    pid_t pid_;
};

// The daemon process this test adopted from a launcher, once it is there.
Daemon AdoptedDaemon(std::chrono::seconds timeout = std::chrono::seconds(30));

// Waits for any child of the test, adopted or not, to end; its exit status,
// or -1 (killed, or none within the time-out).
int WaitForAnyChild(std::chrono::seconds timeout = std::chrono::seconds(30));

// A daemon started directly by the test, output to files in outputDir.
Daemon StartDaemon(const std::string& program, const std::vector<std::string>& args,
                   const std::string& outputDir, const RunOptions& options = {});

// Waits until the file holds text; false on timeout.
bool WaitForText(const std::string& path, const std::string& text,
                 std::chrono::seconds timeout = std::chrono::seconds(30));

// Argument vector and status fields of a running process.
std::vector<std::string> CommandLine(pid_t pid);
std::string StatusField(pid_t pid, const std::string& key);

// A copy of the halvorine binary in dir, which anyone may run: the build
// tree may lie where the daemon's user cannot reach.
std::string RunnableCopy(const std::string& dir);

// Files in dir whose names begin with prefix.
std::vector<std::string> FilesWithPrefix(const std::string& dir, const std::string& prefix);

}  // namespace halvorine::test

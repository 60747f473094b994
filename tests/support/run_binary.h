// Starting other processes from a test: the one fork every helper of the
// tests goes through, the one write to a child and the one wait for it, a
// program started on it, and running the real
// halvorine binary (or any program) to its end with its standard output,
// standard error and exit status captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorine::test {

// Path of the built halvorine binary, and of halvorinectl beside it.
std::string BinaryPath();
std::string CtlBinaryPath();

struct RunOptions {
    // Environment changes: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    std::string input;        // written to standard input, which is then closed
    std::string cwd;          // empty: the test's own working directory
    std::string argv0;        // empty: the program path
    std::chrono::seconds timeout{60};  // the program is killed after this
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;      // exit status, or -1 when killed by a signal
    int signal = 0;       // the signal that ended it, if any
    bool timedOut = false;
};

// The test process's environment with options.env applied, as NAME=value.
std::vector<std::string> BuildEnvironment(const RunOptions& options);

// What a child gets as its descriptors 0, 1 and 2 (-1: the null device) and
// as descriptor 3 (-1: none). The test's other descriptors reach the child
// only if they lack close-on-exec, so make pipes with O_CLOEXEC.
struct ChildIo {
    int in = -1;
    int out = -1;
    int err = -1;
    int extra = -1;
    // The child leads a session of its own whose controlling terminal is
    // descriptor 0, as on a terminal of its own.
    bool terminal = false;
    // The child leads a process group of its own, which can be ended whole
    // with what it started (nginx's workers outlive a killed master).
    bool ownGroup = false;
};

// Forks; the child takes io as its standard descriptors, an empty signal
// mask and cwd (unless empty; a directory it cannot enter ends it with 127),
// then ends with _exit(body()).
pid_t ForkChild(const ChildIo& io, const std::string& cwd, const std::function<int()>& body);

// Writes the whole of data to a blocking descriptor, again after an
// interruption; false when a write fails.
bool WriteAll(int fd, std::string_view data);

// The wait status of child pid once it ended, waited for again after an
// interruption.
int WaitForChild(pid_t pid);

// The wait status of child pid if it ended by deadline (looked at once
// when the deadline is past already), calling between while it runs (a
// short sleep when empty); nullopt while it still runs. It is not killed.
std::optional<int> WaitForChild(pid_t pid, std::chrono::steady_clock::time_point deadline,
                                const std::function<void()>& between = {});

// ForkChild running program with args: the environment, working directory
// and argument 0 from options (options.input and timeout are the caller's
// business). A program named without a slash is looked up in PATH; 127
// when it cannot be run.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
                   const ChildIo& io);

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Runs script with shell (such as /bin/sh) as a new user would in dir: its
// working directory, TMPDIR and HOME, the build's halvorine first in PATH.
// It runs under set -e in a session of its own, so that whatever it started
// in the background ends with it, also when a step fails.
RunResult RunScriptInSession(const std::string& shell, const std::string& script, const std::string& dir,
                             std::chrono::seconds timeout);

inline RunResult RunHalvorine(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return Run(BinaryPath(), args, options);
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes a file below the directory (creating parent folders) and
    // returns its path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);

}  // namespace halvorine::test

// Running the real halvorine binary (or any program) from a test, capturing
// its standard output, standard error and exit status.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halvorine::test {

// Path of the built halvorine binary.
std::string BinaryPath();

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

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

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

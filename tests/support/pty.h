// Running code or a program on a fresh pseudo-terminal, for tests of what a
// process does with a real terminal (prompts, echo off while reading).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/run_binary.h"

namespace halvorine::test {

class PtyChild {
public:
    // Forks on a new pseudo-terminal; the child has it as descriptors 0, 1
    // and 2, runs fn and ends with _exit(fn()).
    static PtyChild Fork(const std::function<int()>& fn);
    // Runs program on a new pseudo-terminal. options.input is ignored: use
    // write(); env and cwd apply.
    static PtyChild Spawn(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options = {});

    PtyChild(PtyChild&& other) noexcept;
    PtyChild& operator=(PtyChild&&) = delete;
    ~PtyChild();  // kills a child that still runs

    // Reads until the output since the start holds text at or after from;
    // false after timeout or when the terminal closed first.
    bool waitFor(std::string_view text, size_t from = 0, std::chrono::seconds timeout = std::chrono::seconds(30));
    // Waits until the terminal's echo is switched on (or off).
    bool waitForEcho(bool on, std::chrono::seconds timeout = std::chrono::seconds(30));
    bool echoOn() const;
    // Types text, as from the keyboard.
    void write(std::string_view text);
    // Reads the rest of the output and waits for the end: the exit status,
    // or -1 when killed by a signal or after timeout (the child is killed).
    int wait(std::chrono::seconds timeout = std::chrono::seconds(60));

    // After wait(): the signal that ended the child, 0 when it exited.
    int endedBySignal() const { return signal_; }

    // Everything the child wrote so far; the terminal turns "\n" into "\r\n".
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    PtyChild(pid_t pid, int master) : pid_(pid), master_(master) {}
    bool readSome(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int master_ = -1;
    bool closed_ = false;
    bool reaped_ = false;
    int signal_ = 0;
    std::string output_;
};

}  // namespace halvorine::test
